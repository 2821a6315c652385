// The POSIX counter: when it trusts the time-stamp counter, and that the
// CLOCK_MONOTONIC fallback counts real time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/clock_posix.h"
#include "platform/os.h"
#include "support.h"

using kx::os::clock::Source;
using kx::os::clock::tsc_trusted;

// The name must match as a whole, with or without the newline: "tsc2" is refused. A null
// clocksource means it could not be read and also gives no trust.
TEST(Clock, TscServesOnlyWhenInvariantAndTheKernelsClocksource) {
  struct Case {
    bool invariant;
    const char* clocksource;
    bool trusted;
  };
  const Case cases[] = {
      {true, "tsc\n", true},        {true, "tsc", true},     {false, "tsc\n", false}, {true, "hpet\n", false},
      {true, "kvm-clock\n", false}, {true, "tsc2\n", false}, {true, "", false},       {true, nullptr, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tsc_trusted(c.invariant, c.clocksource), c.trusted)
        << c.invariant << " " << (c.clocksource ? c.clocksource : "(unreadable)");
}

// Under qemu (no invariant-TSC bit) the suite runs with KX_EXPECT_CLOCK=monotonic.
TEST(Clock, SourceIsTheExpectedOne) {
  // Any value other than "monotonic" expects the time-stamp counter.
  const char* expected = std::getenv("KX_EXPECT_CLOCK");
  if (expected == nullptr) GTEST_SKIP() << "no expectation set for this machine";
  EXPECT_EQ(kx::os::clock::source(), std::strcmp(expected, "monotonic") == 0 ? Source::Monotonic : Source::Tsc);
}

TEST(Clock, CounterAndFrequencyMeasureRealTime) {
  if (kx::os::clock::source() == Source::Monotonic) {
    EXPECT_EQ(kx::os::counter_frequency(), 1000000000);
  }
  const auto t0 = std::chrono::steady_clock::now();
  // Both counter reads lie inside the steady_clock interval, so the counted time should not exceed
  // wall. The upper bound adds 1% and 1 ms for error between the clocks; the lower one accepts 45
  // ms of the 50 ms sleep.
  const int64_t c0 = kx::os::counter();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int64_t c1 = kx::os::counter();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double counted = static_cast<double>(c1 - c0) / static_cast<double>(kx::os::counter_frequency());
  EXPECT_GT(counted, 0.045);
  EXPECT_LE(counted, wall * 1.01 + 0.001);
}

// Calls the fallback directly, so it is tested even where the time-stamp counter is the source.
// The 20 ms sleep is 20000000 ns, and each bound leaves 1 ms of slack; a wrong unit would miss by
// far.
TEST(Clock, MonotonicFallbackCountsNanoseconds) {
  const auto t0 = std::chrono::steady_clock::now();
  const int64_t n0 = kx::os::clock::monotonic_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int64_t n1 = kx::os::clock::monotonic_ns();
  const int64_t wall =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(n1 - n0, 19000000);
  EXPECT_LE(n1 - n0, wall + 1000000);
}
