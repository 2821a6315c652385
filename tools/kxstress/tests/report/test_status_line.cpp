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

// Screen's line: the core under test, the whole screening's time left in
// whole seconds, then the core's clock and temperature, each left out (not
// shown as 0) when the telemetry has none.
TEST(StatusText, ScreenShowsTimeLeftAndTheCoresClockAndTemperatureWhenKnown) {
  const struct {
    ScreenStatus s;
    const char* want;
  } cases[] = {
      {{3, 16, "core 2", 80'000, 4210.4, 71.2}, "  [3/16] core 2, 1m20s left, 4210 MHz, 71C"},
      {{1, 1, "CPU 7", 999, std::nullopt, 55.0}, "  [1/1] CPU 7, 0s left, 55C"},
      {{1, 2, "core 1", 20'000, 3600.0, std::nullopt}, "  [1/2] core 1, 20s left, 3600 MHz"},
      {{2, 4, "core 0", 10'999, std::nullopt, std::nullopt}, "  [2/4] core 0, 10s left"},
      {{4, 4, "core 3", 3'600'000, 0.0, 0.0}, "  [4/4] core 3, 1h left, 0 MHz, 0C"}, // a real 0 is shown
  };
  for (const auto& k : cases) EXPECT_EQ(screen_status_text(k.s), k.want);
}
