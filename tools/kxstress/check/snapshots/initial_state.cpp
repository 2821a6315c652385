#include "check/snapshots/initial_state.h"

#include "check/snapshots/splitmix.h"

namespace kxstress::snapshots {
namespace {

// Values at the edges of the data paths: signed and unsigned limits, and the
// floating-point ones (zeros, infinities, quiet and signalling NaNs, the
// smallest normal, denormals, the largest finite).
constexpr uint64_t kIntegers[] = {0,
                                  1,
                                  2,
                                  0x7f,
                                  0x80,
                                  0xff,
                                  0x7fff,
                                  0x8000,
                                  0xffff,
                                  0x7fffffff,
                                  0x80000000,
                                  0xffffffff,
                                  0x100000000,
                                  0x7fffffffffffffff,
                                  0x8000000000000000,
                                  0xffffffffffffffff,
                                  0xfffffffffffffffe,
                                  0x5555555555555555,
                                  0xaaaaaaaaaaaaaaaa};
constexpr uint64_t kDoubles[] = {0x0000000000000000, 0x8000000000000000, 0x3ff0000000000000, 0xbff0000000000000,
                                 0x7ff0000000000000, 0xfff0000000000000, 0x7ff8000000000000, 0x7ff4000000000000,
                                 0x0010000000000000, 0x000fffffffffffff, 0x0000000000000001, 0x7fefffffffffffff,
                                 0x3fe0000000000000, 0x4000000000000000};
constexpr uint32_t kFloats[] = {0x00000000, 0x80000000, 0x3f800000, 0xbf800000, 0x7f800000, 0xff800000, 0x7fc00000,
                                0x7fa00000, 0x00800000, 0x007fffff, 0x00000001, 0x7f7fffff, 0x3f000000, 0x40000000};

template <class T, size_t N> T pick(SplitMix& r, const T (&values)[N]) { return values[r.below(N)]; }

// A double near 1 (exponent within 2^-32..2^32), the values arithmetic
// tests mostly see.
uint64_t plain_double(SplitMix& r) {
  const uint64_t bits = r.next();
  return (bits & 0x800fffffffffffff) | (uint64_t{1023 - 32 + (bits >> 52) % 64} << 52);
}
uint32_t plain_float(SplitMix& r) {
  const auto bits = static_cast<uint32_t>(r.next());
  return (bits & 0x807fffff) | ((127 - 16 + (bits >> 23) % 32) << 23);
}

// One 64-bit word in a flavour: 0 random bits, 1 edge integers, 2 doubles,
// 3 floats, 4 small signed integers.
uint64_t word(SplitMix& r, unsigned flavour) {
  switch (flavour) {
  case 1:
    return pick(r, kIntegers);
  case 2:
    return r.below(4) == 0 ? pick(r, kDoubles) : plain_double(r);
  case 3: {
    const uint64_t lo = r.below(4) == 0 ? pick(r, kFloats) : plain_float(r);
    const uint64_t hi = r.below(4) == 0 ? pick(r, kFloats) : plain_float(r);
    return lo | hi << 32;
  }
  case 4:
    return static_cast<uint64_t>(static_cast<int64_t>(r.below(17)) - 8);
  default:
    return r.next();
  }
}
unsigned flavour(SplitMix& r) {
  const unsigned f = r.below(8);
  return f < 4 ? f : f == 4 ? 4 : 0; // half random bits
}

// An 80-bit extended value: mostly normal numbers near 1, some edges.
void extended(SplitMix& r, uint64_t& mantissa, uint64_t& exponent) {
  const uint64_t sign = (r.next() & 1) << 15;
  switch (r.below(10)) {
  case 0:
    mantissa = 0, exponent = sign;
    return; // zero
  case 1:
    mantissa = 1ull << 63, exponent = sign | 0x7fff;
    return; // infinity
  case 2:
    mantissa = 3ull << 62, exponent = sign | 0x7fff;
    return; // quiet NaN
  case 3:
    mantissa = r.next() >> 1, exponent = sign;
    return; // denormal
  default:
    mantissa = r.next() | 1ull << 63, exponent = sign | (16383 - 32 + r.below(64)); // normal
  }
}

} // namespace

StateImage initial_state(uint64_t seed, unsigned width) {
  StateImage s{};
  SplitMix r{seed}; // the whole expansion draws from this one stream
  for (unsigned i = 0; i < 16; ++i) s[kGprWord + i] = word(r, r.below(3) == 0 ? 1 : flavour(r));
  // The arithmetic flags at random; IF and bit 1 as user mode has them.
  s[kFlagsWord] = 0x202 | (r.next() & 0x8d5);
  // Exceptions masked; any rounding; FTZ and DAZ a quarter of the time each.
  s[kMxcsrWord] = 0x1f80 | (r.below(4) << 13) | (r.below(4) == 0 ? 0x8000 : 0) | (r.below(4) == 0 ? 0x40 : 0);
  // x87: exceptions masked, any rounding, single/double/extended precision,
  // and the first `valid` stack registers in use.
  const unsigned precision[] = {0, 2, 3};
  const uint64_t fcw = 0x037f & ~0x0f00u;
  const unsigned valid = r.below(9), top = (8 - valid) & 7;
  uint64_t tags = 0;
  for (unsigned i = 0; i < valid; ++i) tags |= 1u << ((top + i) & 7);
  s[kX87ControlWord] = (fcw | precision[r.below(3)] << 8 | r.below(4) << 10) | uint64_t{top} << 27 | tags << 32;
  for (unsigned i = 0; i < valid; ++i) extended(r, s[kX87StackWord + 2 * i], s[kX87StackWord + 2 * i + 1]);
  // Vector registers: one flavour a register, as code holds one type a register.
  for (unsigned reg = 0; reg < 32; ++reg) {
    const unsigned f = flavour(r);
    for (unsigned lane = 0; lane < 8; ++lane) {
      const unsigned w = kVectorWord + reg * 8 + lane;
      const uint64_t v = word(r, f);
      if (owns_word(width, w)) s[w] = v;
    }
  }
  for (unsigned k = 0; k < 8; ++k) {
    const uint64_t masks[] = {r.next(), 0, ~0ull, 0xffff, 0xff, 0x5555555555555555};
    const uint64_t v = masks[r.below(6)];
    if (width == 64) s[kMaskWord + k] = v;
  }
  // Data pages: a flavour per 64-byte line.
  for (unsigned line = 0; line < kDataSize / 64; ++line) {
    const unsigned f = flavour(r);
    for (unsigned i = 0; i < 8; ++i) s[kDataWord + line * 8 + i] = word(r, f);
  }
  return s;
}

} // namespace kxstress::snapshots
