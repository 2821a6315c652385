#include "platform/baseline.h"

#include "platform/clock_posix.h"

#include <cpuid.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "platform/os.h"

namespace kx::os {
namespace clock {
namespace {

// Plain rdtsc: unlike rdtscp (what the vDSO uses), it does not wait for
// outstanding loads, so a read per memory-run iteration stays cheap.
inline int64_t tsc() {
  uint32_t lo, hi;
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return static_cast<int64_t>((uint64_t{hi} << 32) | lo);
}

bool tsc_invariant() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(0x80000000u, a, b, c, d);
  if (a < 0x80000007u) return false;
  __cpuid(0x80000007u, a, b, c, d);
  return (d >> 8) & 1; // runs at a constant rate in every power state
}

// The kernel's current clocksource, into `text`; false when unreadable.
bool read_clocksource(char (&text)[32]) {
  const int fd = open("/sys/devices/system/clocksource/clocksource0/current_clocksource", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  return true;
}

// The counter, chosen once: the trusted time-stamp counter calibrated
// against CLOCK_MONOTONIC (as Windows implements its performance counter),
// else CLOCK_MONOTONIC itself in nanoseconds.
struct Timebase {
  Source source;
  int64_t frequency;
};

Timebase calibrate() {
  constexpr Timebase monotonic{Source::Monotonic, 1000000000};
  char text[32];
  if (!tsc_trusted(tsc_invariant(), read_clocksource(text) ? text : nullptr)) return monotonic;
  const int64_t t0 = monotonic_ns(), c0 = tsc();
  int64_t t1;
  do t1 = monotonic_ns();
  while (t1 - t0 < 2000000 && t1 >= t0); // 2 ms: a few ppm of reading jitter
  const int64_t c1 = tsc();
  if (t1 <= t0 || c1 <= c0) return monotonic;
  const double f = static_cast<double>(c1 - c0) * 1e9 / static_cast<double>(t1 - t0);
  return {Source::Tsc, static_cast<int64_t>(f + 0.5)};
}

const Timebase& timebase() {
  static const Timebase tb = calibrate();
  return tb;
}

} // namespace

bool tsc_trusted(bool invariant_tsc, const char* clocksource) {
  if (!invariant_tsc || clocksource == nullptr) return false;
  const size_t n = std::strcspn(clocksource, "\n");
  return n == 3 && std::strncmp(clocksource, "tsc", 3) == 0;
}

Source source() { return timebase().source; }

int64_t monotonic_ns() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace clock

int64_t counter() { return clock::source() == clock::Source::Tsc ? clock::tsc() : clock::monotonic_ns(); }

int64_t counter_frequency() { return clock::timebase().frequency; }

} // namespace kx::os
