#include <gtest/gtest.h>

#include "platform/cpu_ids.h"

namespace kxstress {
namespace {

TEST(CpuIds, RangesAsTasksetWritesThem) {
  const struct {
    std::vector<unsigned> cpus;
    const char* want;
  } cases[] = {{{}, ""}, {{5}, "5"}, {{3, 1, 2, 0, 8}, "0-3,8"}, {{7, 7, 9, 10, 11, 1}, "1,7,9-11"}, {{4, 6}, "4,6"}};
  for (const auto& c : cases) EXPECT_EQ(cpu_ranges(c.cpus), c.want);
}

// Two packages of two cores with two threads, numbered as Linux numbers
// them: the first threads 0-3, their siblings 4-7. Slurm counts package by
// package, core by core, thread by thread: CPU 0 is 0, its sibling 4 is 1,
// CPU 1 is 2, ..., CPU 3 is 6 and CPU 7 is 7.
TEST(CpuIds, SlurmAbstractIdsFollowPackageCoreThread) {
  Machine m;
  for (unsigned i = 0; i < 8; ++i) {
    Cpu c;
    c.index = i;
    c.package = int(i % 4 / 2);
    c.core = int(i % 4);
    c.smt_sibling = i / 4;
    m.cpus.push_back(c);
  }
  EXPECT_EQ(slurm_abstract_ids(m, {0}), (std::vector<unsigned>{0}));
  EXPECT_EQ(slurm_abstract_ids(m, {4}), (std::vector<unsigned>{1}));
  EXPECT_EQ(slurm_abstract_ids(m, {2, 6}), (std::vector<unsigned>{4, 5}));
  EXPECT_EQ(slurm_abstract_ids(m, {7, 1}), (std::vector<unsigned>{2, 7}));
  EXPECT_EQ(slurm_abstract_ids(m, {9}), (std::vector<unsigned>{})); // not this machine's
}

} // namespace
} // namespace kxstress
