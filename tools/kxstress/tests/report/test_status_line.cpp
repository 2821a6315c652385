#include <gtest/gtest.h>

#include "report/status_line.h"

using namespace kxstress;

TEST(StatusText, RemainingTimeOfTheLongestDurationIsExact) {
  // 2^64 - 1 ms less 1.5 s, in whole seconds: 18446744073709550 s.
  const std::string s = status_text(1.5, UINT64_MAX, 2, std::nullopt);
  EXPECT_NE(s.find("5124095576030h25m50s left"), std::string::npos) << s;
  EXPECT_NE(status_text(0, UINT64_MAX, 1, std::nullopt).find("5124095576030h25m51s left"), std::string::npos);
}

TEST(StatusText, CountsAndUnits) {
  EXPECT_EQ(status_text(12.34, 60'000, 1, 1), "  12.3 s, 47s left, 1 check round, 1 thread running");
  EXPECT_EQ(status_text(70, 60'000, 4, 3), "  70.0 s, 0s left, 3 check rounds, 4 threads running");
  EXPECT_EQ(status_text(2, 0, 2, std::nullopt), "  2.0 s, until interrupted, 2 threads running");
}
