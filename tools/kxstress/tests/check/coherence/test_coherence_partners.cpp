// Who shares the coherence check's lines with whom: in verify each selected
// CPU with another, a different one each pass; in screen the core under
// test with its SMT sibling and a core far away.
#include <gtest/gtest.h>

#include "check/coherence/span.h"

namespace {

using kxstress::Cpu;
using kxstress::Machine;
using Cpus = std::vector<unsigned>;

// Two packages of four cores, two threads each, numbered as Linux does:
// first threads 0-7 (package 0: cores 0-3), second threads 8-15.
Machine two_packages() {
  Machine m;
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned core = i % 8;
    m.cpus.push_back(Cpu{i, core < 4 ? 0 : 1, static_cast<int>(core), i < 8 ? 0u : 1u, ""});
  }
  for (unsigned i = 0; i < 16; ++i) m.allowed.push_back(i);
  return m;
}

TEST(CoherencePartners, VerifyPairsEveryCpuWithAnotherInTurn) {
  const auto p = kxstress::pairs_among({0, 2, 5});
  EXPECT_EQ(p(0, 0), Cpus{2});
  EXPECT_EQ(p(0, 1), Cpus{5});
  EXPECT_EQ(p(0, 2), Cpus{2}); // after n - 1 passes, round again
  EXPECT_EQ(p(2, 0), Cpus{5});
  EXPECT_EQ(p(5, 0), Cpus{0});
  EXPECT_EQ(p(5, 1), Cpus{2});
  EXPECT_EQ(p(7, 0), Cpus{});                          // not selected
  EXPECT_EQ(kxstress::pairs_among({3})(3, 0), Cpus{}); // alone: the pass runs alone
}

TEST(CoherencePartners, ScreenTakesTheSiblingAndAFarCore) {
  const Machine m = two_packages();
  const auto p = kxstress::sibling_and_distant(m);
  EXPECT_EQ(p(1, 0), (Cpus{9, 7}));  // sibling, then package 1's core farthest from core 1
  EXPECT_EQ(p(9, 0), (Cpus{1, 7}));  // from the second thread alike
  EXPECT_EQ(p(6, 0), (Cpus{14, 0})); // package 0's core 0 is farthest from core 6
  Machine one_package = m;
  one_package.cpus.resize(4); // cores 0-3, no second threads
  one_package.allowed = {0, 1, 2, 3};
  EXPECT_EQ(kxstress::sibling_and_distant(one_package)(0, 0), Cpus{3});
  one_package.allowed = {0, 1, 2}; // core 3 outside the affinity
  EXPECT_EQ(kxstress::sibling_and_distant(one_package)(0, 0), Cpus{2});
  one_package.cpus.resize(1);
  EXPECT_EQ(kxstress::sibling_and_distant(one_package)(0, 0), Cpus{});
}

} // namespace
