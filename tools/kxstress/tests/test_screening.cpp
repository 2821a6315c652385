// The screening logic, fed through its seam with answers from a fake core
// that goes wrong: never by changing the library.
#include <gtest/gtest.h>

#include "screening.h"
#include "stress.h"

using namespace kxstress;

namespace {

// CPU 2 gives a wrong AVX answer in its third round, and only then.
unsigned calls_on_cpu2 = 0;
uint32_t faulty_answer(Workload w, unsigned cpu) {
  const uint32_t healthy = 0x40000000u + static_cast<uint32_t>(w);
  if (cpu == 2 && w == Workload::Avx && ++calls_on_cpu2 == 3) return healthy ^ 0x00000100u;
  return healthy;
}

} // namespace

TEST(Screening, MajorityIsExpectedAndOutliersAreReported) {
  Screening s;
  const std::vector<Workload> wl = {Workload::Generic, Workload::Sse2, Workload::Avx};
  calls_on_cpu2 = 0;
  for (unsigned round = 0; round < 4; ++round)
    for (unsigned cpu = 0; cpu < 4; ++cpu) check_round(s, faulty_answer, wl, cpu, round, round * 1.0);
  EXPECT_EQ(s.answers(), 4u * 4u * 2u); // the memory run has no known answer
  const auto bad = s.mismatches();
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].answer.cpu, 2u);
  EXPECT_EQ(bad[0].answer.workload, Workload::Avx);
  EXPECT_EQ(bad[0].answer.round, 2u);
  EXPECT_EQ(bad[0].expected, 0x40000000u + uint32_t(Workload::Avx));
  EXPECT_EQ(bad[0].answer.bits, bad[0].expected ^ 0x100u);
  EXPECT_FALSE(bad[0].answer.time.empty());
  EXPECT_EQ(s.rounds_of(2), std::make_pair(3u, 1u));
  EXPECT_EQ(s.rounds_of(0), std::make_pair(4u, 0u));
}

TEST(Screening, ALoneCoreIsJudgedAgainstItsOwnRounds) {
  Screening s;
  s.record({0, Workload::Sse2, 0, 7, 0, "t"});
  s.record({0, Workload::Sse2, 1, 7, 1, "t"});
  EXPECT_TRUE(s.record({0, Workload::Sse2, 2, 8, 2, "t"})); // disagrees on the spot
  ASSERT_EQ(s.mismatches().size(), 1u);
  EXPECT_EQ(s.mismatches()[0].answer.round, 2u);
}

TEST(Screening, RealAnswersAgreeAcrossCalls) {
  for (Workload w : supported_workloads()) {
    if (!info(w).vector) continue;
    EXPECT_EQ(library_answer(w, 0), library_answer(w, 0)) << info(w).name;
  }
}

TEST(Screening, VerifyReportsTheInjectedFault) {
  calls_on_cpu2 = 0;
  const Machine m = describe_machine();
  std::vector<unsigned> cpus;
  for (const Cpu& c : m.cpus)
    if (cpus.size() < 4) cpus.push_back(c.index);
  if (cpus.size() < 3) GTEST_SKIP() << "needs three CPUs for a majority against CPU 2";
  const RunOutcome o = run_verify(m, cpus, {Workload::Sse2, Workload::Avx}, 4, faulty_answer);
  ASSERT_EQ(o.mismatches.size(), 1u);
  EXPECT_EQ(o.mismatches[0].answer.cpu, 2u);
  for (const ThreadResult& t : o.threads) EXPECT_EQ(t.rounds_failed, t.cpu == 2 ? 1u : 0u) << t.cpu;
}
