// The machine description against what the processor and the kernel say.
#include <cpuid.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/machine.h"

using namespace kxstress;

#ifndef _WIN32
namespace {

bool cpuid_says_invariant_tsc() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000007u) return false;
  __get_cpuid(0x80000007u, &a, &b, &c, &d);
  return (d >> 8) & 1;
}

// The time-stamp counter's rate over 100 ms of the monotonic clock.
double measured_tsc_hz() {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const uint64_t c0 = __builtin_ia32_rdtsc();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint64_t c1 = __builtin_ia32_rdtsc();
  const auto t1 = Clock::now();
  return double(c1 - c0) / std::chrono::duration<double>(t1 - t0).count();
}

} // namespace
#endif

// The library counts time with the invariant TSC where CPUID reports one,
// else with CLOCK_MONOTONIC in nanoseconds: the tool must say which.
TEST(Machine, TimerIsTheCounterTheLibraryUses) {
  const Machine m = describe_machine();
#ifdef _WIN32
  EXPECT_EQ(m.timer_source, "QueryPerformanceCounter");
#else
  if (cpuid_says_invariant_tsc()) {
    EXPECT_EQ(m.timer_source, "tsc");
    const double hz = measured_tsc_hz();
    EXPECT_NEAR(double(m.timer_frequency), hz, hz * 0.01);
  } else {
    EXPECT_EQ(m.timer_source, "CLOCK_MONOTONIC");
    EXPECT_EQ(m.timer_frequency, 1'000'000'000u);
  }
#endif
}
