/*
 * Checks how the conditions met in a run become one exit code, and which verdict text goes with a
 * code. A single table in order of precedence drives the first test, so each entry is tried alone
 * and then against every entry below it.
 */
#include <gtest/gtest.h>

#include "report/exit_status.h"

using namespace kxstress;

// The documented order, highest first: usage 2, wrong answer 1, hardware
// errors 5, temperature limit 6, resource 3, interrupted 4, else 0.
TEST(ExitStatus, TheHigherConditionWinsInEveryPair) {
  const std::pair<bool Conditions::*, int> order[] = {
      {&Conditions::usage, 2},           {&Conditions::failed, 1},
      {&Conditions::hardware_errors, 5}, {&Conditions::temperature_limit, 6},
      {&Conditions::resource, 3},        {&Conditions::interrupted, 4},
  };
  EXPECT_EQ(exit_code(Conditions{}), 0);
  for (size_t hi = 0; hi < std::size(order); ++hi) {
    Conditions alone;
    alone.*order[hi].first = true;
    EXPECT_EQ(exit_code(alone), order[hi].second);
    // Starting at hi + 1 tries each pair once, 15 pairs for six conditions, with the expected
    // winner always the earlier entry.
    for (size_t lo = hi + 1; lo < std::size(order); ++lo) {
      Conditions both = alone;
      both.*order[lo].first = true;
      EXPECT_EQ(exit_code(both), order[hi].second) << "with " << order[lo].second;
    }
  }
  Conditions all{true, true, true, true, true, true};
  EXPECT_EQ(exit_code(all), 2);
}

TEST(ExitStatus, VerdictNamesTheCode) {
  const std::pair<int, const char*> names[] = {{0, "PASSED"},      {1, "FAILED"},          {3, "RESOURCE PROBLEM"},
                                               {4, "INTERRUPTED"}, {5, "HARDWARE ERRORS"}, {6, "TEMPERATURE LIMIT"}};
  for (const auto& [code, name] : names) EXPECT_STREQ(verdict_text(code), name) << code;
}
