/*
 * Validates a run's arguments, turns the run-time mode into a compile-time pattern, and loops on
 * the calling thread, rewriting the buffer in place, until the stop flag or the deadline ends it.
 */
#include "platform/baseline.h"

#include "kx.h"
#include "memory/clock.h"
#include "memory/generic_run.h"

namespace kx::memory {
namespace {

bool stop_requested(const volatile int32_t* flag) {
  // One plain 32-bit atomic load per poll; the flag carries no data.
  return flag != nullptr && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
}

template <Pattern P> void run_pattern(word* buf, uint64_t size, uint64_t duration_ms, const volatile int32_t* flag) {
  if (duration_ms != 0) {
    const double deadline = now_seconds() + static_cast<double>(duration_ms) / 1000.0;
    // The flag is tested first, so a set flag ends the run without a clock read; 1500 ms puts the
    // deadline 1.5 s ahead.
    run_until<P>(buf, size, [=] { return stop_requested(flag) || now_seconds() >= deadline; });
  } else {
    run_until<P>(buf, size, [=] { return stop_requested(flag); });
  }
}

} // namespace
} // namespace kx::memory

extern "C" KX_API KX_RunStatus KX_Run_Generic(void* buffer, uint64_t size, uint32_t mode, uint64_t duration_ms,
                                              const volatile int32_t* stop_flag) {
  using namespace kx::memory;
  // Under 64 bytes there is no whole line, and next_random_offset would take a remainder by zero;
  // a size of 100 uses only the first 64 bytes.
  if (buffer == nullptr || size < 64) return KX_InvalidArgument;
  if (stop_flag == nullptr && duration_ms == 0) return KX_InvalidArgument; // nothing could end it
  auto* buf = static_cast<word*>(buffer);
  switch (pattern_of(mode)) {
  case Pattern::Mixed:
    run_pattern<Pattern::Mixed>(buf, size, duration_ms, stop_flag);
    break;
  case Pattern::Sequential:
    run_pattern<Pattern::Sequential>(buf, size, duration_ms, stop_flag);
    break;
  case Pattern::Strided:
    run_pattern<Pattern::Strided>(buf, size, duration_ms, stop_flag);
    break;
  case Pattern::Random:
    run_pattern<Pattern::Random>(buf, size, duration_ms, stop_flag);
    break;
  }
  return KX_Ok;
}
