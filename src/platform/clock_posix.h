// The POSIX counter's choice between the time-stamp counter and
// CLOCK_MONOTONIC, exposed so tests can check the rule and the fallback.
#pragma once
#include <cstdint>

namespace kx::os::clock {

enum class Source { Tsc, Monotonic };

// The TSC serves only when it runs at a constant rate (CPUID's invariant-TSC
// bit) and the kernel trusts it as its own clocksource (`clocksource` is the
// text of current_clocksource, nullptr when unreadable): the kernel stops
// trusting a TSC that differs between sockets or jumps after a migration.
bool tsc_trusted(bool invariant_tsc, const char* clocksource);

// The source counter() uses, chosen once per process.
Source source();

// CLOCK_MONOTONIC in nanoseconds; 0 when the query fails.
int64_t monotonic_ns();

} // namespace kx::os::clock
