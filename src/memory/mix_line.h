// One 64-byte line of the work buffer rewritten by a chain of integer mixing
// steps; the memory run's whole per-line work.
#pragma once
#include <cstdint>

namespace kx::memory {

// The work buffer as 64-bit words; callers may write it as bytes.
using word = uint64_t __attribute__((may_alias));

constexpr uint64_t rotl64(uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }

// Mixes the line at `offset` (low six bits ignored; a line that would not fit
// wholly inside `size` bytes is replaced by line 0) and returns a value the
// caller chains. `size` is a multiple of 64, at least 64. The bound is tested
// as offset > size - 64 so an offset near 2^64 cannot wrap past the test.
inline uint64_t mix_line(word* buffer, uint64_t size, uint64_t offset, uint64_t seed) {
  offset &= ~uint64_t{63};
  if (offset > size - 64) offset = 0;
  word* w = buffer + offset / 8;
  const uint64_t a = (seed ^ w[0]) + 0x9e3779b97f4a7c15ull;
  w[0] = a;
  const uint64_t b = (w[1] + a) ^ 0xbf58476d1ce4e5b9ull;
  w[1] = b;
  const uint64_t c = (rotl64(b, 13) ^ w[2]) + 0x94d049bb133111ebull;
  w[2] = c;
  const uint64_t d = (c * 0xff51afd7ed558ccdull) ^ w[3];
  w[3] = d;
  const uint64_t e = (d ^ 0xc4ceb9fe1a85ec53ull) + w[4];
  w[4] = e;
  const uint64_t f = (e + 0x27d4eb2f165667c5ull) ^ w[5];
  w[5] = f;
  const uint64_t g = (w[6] + f) ^ (a >> 17);
  w[6] = g;
  const uint64_t h = (g ^ w[7]) + 0x2545f4914f6cdd1dull;
  w[7] = h;
  return (a + b + c + d + e + f + g + h) ^ seed;
}

} // namespace kx::memory
