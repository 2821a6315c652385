// How much a counter of the kernel's moved between two readings, when it may
// wrap at its width or be reset (a driver reloaded, an operator's reset).
#pragma once
#include <cstdint>

namespace kxstress::telemetry {

enum class Change { Rose, Wrapped, Reset };

struct Step {
  uint64_t events = 0;
  Change change = Change::Rose;
};

// The width of a counter the kernel keeps: the per-CPU interrupt counts of
// /proc/interrupts and EDAC's error counts are unsigned int (32 bits); the
// thermal throttle counts are unsigned long (64 bits on x86-64).
inline constexpr unsigned kIrqBits = 32, kEdacBits = 32, kThrottleBits = 64;

// A count that falls wrapped when it fell from the top quarter of its width
// to the bottom quarter: 4294967294 -> 1 is 3 events. Any other fall is a
// reset: the counter started again from 0, so what it shows now was counted
// since, and it counts on from there. A 64-bit count never wraps.
constexpr Step step(uint64_t before, uint64_t after, unsigned bits) {
  if (after >= before) return {after - before, Change::Rose};
  if (bits < 64) {
    const uint64_t top = uint64_t(1) << bits, quarter = top / 4;
    if (before < top && before >= top - quarter && after < quarter) return {top - before + after, Change::Wrapped};
  }
  return {after, Change::Reset};
}

} // namespace kxstress::telemetry
