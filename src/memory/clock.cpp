/*
 * Holds the cached seconds-per-tick value that now_seconds() fills on first use.
 */
#include "platform/baseline.h"

#include "memory/clock.h"

namespace kx::memory {

std::atomic<double> seconds_per_tick{0.0};
static_assert(std::atomic<double>::is_always_lock_free);

} // namespace kx::memory
