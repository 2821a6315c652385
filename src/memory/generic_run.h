// The memory run: its state, one iteration of each access pattern and the
// loop, shared by KX_Run_Generic and the benchmarks.
#pragma once
#include <cstdint>

#include "memory/mix_line.h"
#include "memory/side_step.h"

namespace kx::memory {

enum class Pattern : uint32_t { Mixed = 0, Sequential = 1, Strided = 2, Random = 3 };

constexpr Pattern pattern_of(uint32_t mode) { return mode <= 3 ? static_cast<Pattern>(mode) : Pattern::Mixed; }

constexpr uint64_t kRunningValueInit = 0xf00dfacecafebabeull;
constexpr uint64_t kGeneratorInit = 0xdeadbeefcafebabeull;
constexpr uint64_t kFoldBytes = 0x40000;

struct PatternState {
  uint64_t usable; // bytes in whole lines
  uint64_t lines;
  uint64_t generator;
  uint64_t cursor;
  uint64_t stride;
  uint64_t phase_counter;
};

inline PatternState initial_pattern_state(uint64_t size) {
  const uint64_t usable = size & ~uint64_t{63};
  return PatternState{usable, usable / 64, kGeneratorInit, 0, 256, 0};
}

inline uint64_t next_random_offset(PatternState& s) {
  s.generator = s.generator * 0x5851f42d4c957f2dull + 0x14057b7ef767814full;
  return (s.generator % s.lines) * 64;
}

// One iteration's line work: mixes one line (two for Mixed), returns the new
// running value and the bytes mixed.
template <Pattern P> inline uint64_t pattern_work(word* buf, PatternState& s, uint64_t running, uint64_t& traffic) {
  if constexpr (P == Pattern::Sequential) {
    const uint64_t offset = s.cursor;
    s.cursor = s.cursor + 64 < s.usable ? s.cursor + 64 : 0;
    traffic += 64;
    return mix_line(buf, s.usable, offset, running);
  } else if constexpr (P == Pattern::Strided) {
    const uint64_t offset = s.cursor;
    const uint64_t next = s.cursor + s.stride;
    if (next < s.usable) {
      s.cursor = next;
    } else {
      s.cursor = next % 64;
      s.stride += 64;
      if (s.stride > 4096) s.stride = 64;
    }
    traffic += 64;
    return mix_line(buf, s.usable, offset, running);
  } else if constexpr (P == Pattern::Random) {
    const uint64_t offset = next_random_offset(s);
    traffic += 64;
    return mix_line(buf, s.usable, offset, running);
  } else {
    const uint64_t phase = (s.phase_counter >> 17) % 3;
    s.phase_counter += 64;
    uint64_t a;
    if (phase == 0) {
      a = s.cursor;
      s.cursor = s.cursor + 64 < s.usable ? s.cursor + 64 : 0;
    } else if (phase == 1) {
      a = s.cursor;
      s.cursor += s.stride;
      if (s.cursor >= s.usable) {
        s.cursor %= 64;
        s.stride = s.stride == 2048 ? 64 : s.stride * 2;
      }
    } else {
      a = next_random_offset(s);
    }
    uint64_t b = a + 64;
    if (b >= s.usable) b -= s.usable;
    const uint64_t t = mix_line(buf, s.usable, a, running);
    const uint64_t v = mix_line(buf, s.usable, b, t);
    const uint64_t w = (v ^ (v << 13)) + 0x9e3779b97f4a7c15ull;
    traffic += 128;
    return (w ^ (w >> 17)) + 0xbf58476d1ce4e5b9ull;
  }
}

// The run from its initial state until `until()` returns true, tested before
// every iteration; ends with the final XOR. KX_Run_Generic passes the flag and
// deadline tests; benchmarks pass an iteration count.
template <Pattern P, class Until> void run_until(word* buf, uint64_t size, Until until) {
  PatternState s = initial_pattern_state(size);
  uint64_t running = kRunningValueInit;
  uint64_t traffic = 0;
  uint32_t iteration = 0;

  float s0 = kSideStepInit[0], s1 = kSideStepInit[1], s2 = kSideStepInit[2], s3 = kSideStepInit[3];
  float* const clamp_table[4] = {&s0, &s1, &s2, &s3};
  const SideStepRecord side{&running, &s0, &s1, &s2, &s3, clamp_table};

  while (!until()) {
    running = pattern_work<P>(buf, s, running, traffic);
    if (traffic >= kFoldBytes) {
      buf[0] ^= running;
      running ^= buf[0] >> 1;
      traffic = 0;
    }
    if ((++iteration & 63) == 0) scalar_side_step(side);
  }
  buf[0] ^= running;
}

} // namespace kx::memory
