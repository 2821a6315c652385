// The memory run's deadline clock: the platform counter in seconds.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/os.h"

namespace kx::memory {

// Reciprocal of the counter frequency, 0.0 until some run has set it. Every
// thread computes the same value, so relaxed loads and stores suffice.
extern std::atomic<double> seconds_per_tick;

inline double now_seconds() {
  double spt = seconds_per_tick.load(std::memory_order_relaxed);
  if (spt == 0.0) { // a NaN compares unequal and counts as set
    spt = 1.0 / static_cast<double>(os::counter_frequency());
    seconds_per_tick.store(spt, std::memory_order_relaxed);
  }
  return static_cast<double>(os::counter()) * spt;
}

} // namespace kx::memory
