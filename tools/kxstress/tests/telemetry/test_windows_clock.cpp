// The Windows clock over recorded CallNtPowerInformation answers: a machine
// whose processors report their clocks (one parked at 0), one that reports
// none (Wine on some hosts), and a failing call.
#include <gtest/gtest.h>

#include "telemetry/windows_clock.h"

namespace kxstress::telemetry {
namespace {

PowerInformationQuery recorded(std::vector<ProcessorPowerInformation> v, bool ok = true) {
  return [v, ok](std::vector<ProcessorPowerInformation>& out) {
    out = v;
    return ok;
  };
}

TEST(WindowsClock, EachProcessorsCurrentClockAndTheMaximumInTheDescription) {
  // Number, MaxMhz, CurrentMhz, MhzLimit, MaxIdleState, CurrentIdleState.
  WindowsClockReader c(recorded({{0, 4700, 4650, 4700, 2, 0},
                                 {1, 5200, 3100, 5200, 2, 1},
                                 {2, 4700, 0, 4700, 2, 2},
                                 {3, 4700, 800, 4700, 2, 0}}));
  ASSERT_TRUE(c.status().available) << c.status().reason;
  EXPECT_EQ(c.status().reason, "CallNtPowerInformation current clock of 4 CPUs, at most 5200 MHz");
  Reading r;
  c.read(r, 1);
  EXPECT_EQ(r.clock_mhz, (std::map<unsigned, double>{{0, 4650}, {1, 3100}, {3, 800}}));
}

TEST(WindowsClock, NoClockOrAFailingCallIsNotPresentWithItsReason) {
  const struct {
    PowerInformationQuery q;
    const char* reason;
  } cases[] = {
      {recorded({{0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}}), "not present: CallNtPowerInformation reports no clock"},
      {recorded({}, false), "not present: CallNtPowerInformation gave no processor information"},
      {recorded({}), "not present: CallNtPowerInformation gave no processor information"}};
  for (const auto& k : cases) {
    WindowsClockReader c(k.q);
    EXPECT_FALSE(c.status().available);
    EXPECT_EQ(c.status().reason, k.reason);
    Reading r;
    c.read(r, 1);
    EXPECT_TRUE(r.clock_mhz.empty());
  }
}

} // namespace
} // namespace kxstress::telemetry
