/*
 * Computes a conversion pass's checkpoints and digest in integer arithmetic alone, so the host's
 * rounding mode has no part in them. Each step advances the generators, shapes their words into
 * floats, doubles and integers, and converts these under four rounding modes, then with fixed
 * rounding. Floating inputs go through parts to to_int or to_float, which share round_magnitude.
 * Results are folded into four slots that carry over between checkpoints, and the order of the
 * folds fixes both result numbers and slots.
 */
#include "sse/conversion_model.h"

#include "model/pass_model.h"

namespace check_model {
namespace {

// conversion_pass casts 0 to 3 to this, so the order here fixes the order of the results; it is
// that of the x86 rounding-control field.
enum Mode { Nearest, Down, Up, Zero };

// Rounds the magnitude q + rem / 2^shift (rem below 2^shift) to an integer
// by `mode` for a value of sign `negative`.
uint64_t round_magnitude(uint64_t q, uint64_t rem, unsigned shift, bool negative, Mode mode) {
  if (rem == 0) return q;
  switch (mode) {
  case Nearest: {
    const uint64_t half = uint64_t{1} << (shift - 1);
    return rem > half || (rem == half && (q & 1)) ? q + 1 : q;
  }
  // The mode applies to the signed value but q is a magnitude, so rounding down enlarges a
  // negative: -2.5 has q = 2 and gives 3, that is -3.
  case Down:
    return negative ? q + 1 : q;
  case Up:
    return negative ? q : q + 1;
  case Zero:
    return q;
  }
  return q;
}

// A binary float (p-bit significand, exponent bias `bias`, e bits wide) as
// sign, integer significand and power of two: value = m * 2^e.
struct Parts {
  bool negative;
  uint64_t m;
  int e;
};
// The leading bit is set unconditionally, so the input must be normal. For 1.5f, 0x3FC00000, m is
// 0xC00000 and e is 127 - 127 - 23 = -23.
Parts parts(uint64_t bits, unsigned p, unsigned ebits, int bias) {
  const uint64_t frac = bits & ((uint64_t{1} << (p - 1)) - 1);
  const int biased = static_cast<int>((bits >> (p - 1)) & ((1u << ebits) - 1));
  return {((bits >> (p - 1 + ebits)) & 1) != 0, frac | (uint64_t{1} << (p - 1)), biased - bias - int(p - 1)};
}

// Float or double to a signed integer by mode (in range by construction).
int64_t to_int(Parts x, Mode mode) {
  uint64_t mag;
  if (x.e >= 0) {
    mag = x.m << x.e;
  } else {
    // Shifting a 64-bit value by 64 or more is undefined, hence the separate case. The generated
    // inputs are at least 0.25 in magnitude, which keeps s to 54 or below.
    const unsigned s = static_cast<unsigned>(-x.e);
    const uint64_t q = s >= 64 ? 0 : x.m >> s;
    const uint64_t rem = s >= 64 ? x.m : x.m & ((uint64_t{1} << s) - 1);
    if (s >= 64) { // the whole value is below one half
      mag = (mode == Down && x.negative) || (mode == Up && !x.negative) ? 1 : 0;
    } else {
      mag = round_magnitude(q, rem, s, x.negative, mode);
    }
  }
  return x.negative ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
}

// A magnitude `mag` times 2^e, sign `negative`, to a p-bit binary float.
uint64_t to_float(bool negative, uint64_t mag, int e, unsigned p, unsigned ebits, int bias, Mode mode) {
  const uint64_t sign = uint64_t{negative} << (p - 1 + ebits);
  if (mag == 0) return sign;
  unsigned width = 64 - static_cast<unsigned>(__builtin_clzll(mag));
  if (width > p) {
    const unsigned s = width - p;
    // With p = 24, 0x1FFFFFF has 25 bits: s is 1, the tie goes to 0x1000000, which the carry step
    // halves to 0x800000 with e = 2, making 2^25.
    uint64_t q = round_magnitude(mag >> s, mag & ((uint64_t{1} << s) - 1), s, negative, mode);
    e += static_cast<int>(s);
    if (q >> p) q >>= 1, ++e; // rounded up to the next power of two
    mag = q;
  } else {
    mag <<= (p - width);
    e -= static_cast<int>(p - width);
  }
  const uint64_t biased = static_cast<uint64_t>(e + bias + int(p - 1));
  return sign | (biased << (p - 1)) | (mag & ((uint64_t{1} << (p - 1)) - 1));
}

uint64_t f2u(bool negative, uint64_t m, int e, Mode mode) { return to_float(negative, m, e, 24, 8, 127, mode); }
uint64_t d2u(bool negative, uint64_t m, int e, Mode mode) { return to_float(negative, m, e, 53, 11, 1023, mode); }
uint64_t int_to_float(int64_t v, unsigned p, Mode mode) {
  const bool neg = v < 0;
  // Negating as unsigned keeps the most negative int64_t defined: it gives 2^63.
  const uint64_t mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return p == 24 ? f2u(neg, mag, 0, mode) : d2u(neg, mag, 0, mode);
}

uint32_t float_word(uint32_t w) { return (w & 0x807FFFFFu) | ((((w >> 23) & 31) + 127 - 2) << 23); }
// range must be a power of two for the mask: 32 stays below 2^30 for 32-bit results, 64 below 2^62
// for 64-bit ones.
uint64_t double_word(uint64_t w, uint64_t range) {
  return (w & 0x800FFFFFFFFFFFFFull) | ((((w >> 52) & (range - 1)) + 1023 - 2) << 52);
}
uint64_t rot32(uint64_t w) { return (w << 32) | (w >> 32); }

struct V128 {
  uint64_t lo, hi;
};
uint64_t pair(uint64_t a, uint64_t b) { return (a & 0xFFFFFFFFu) | (b << 32); }

} // namespace

Outcome conversion_pass(uint64_t seed, uint64_t steps, const Flip* flip) {
  uint32_t u[4], v[4];
  uint64_t p[2], q[2], d[4][2];
  Draws draws(seed);
  draws.generators(u), draws.generators(v), draws.generators(p), draws.generators(q);
  draws.slots(d);

  uint64_t op = 0;
  unsigned j = 0;
  // op runs through the whole pass, while j restarts each step. A step has 4 * 8 + 6 = 38 results,
  // so without the restart the next would begin at slot 2.
  auto fold = [&](V128 r) {
    apply_flip(flip, op++, r.lo, r.hi);
    fold_slot(d[j++ % 4], r.lo, r.hi);
  };
  Outcome out;
  for (unsigned c = 0; c < 16; ++c) {
    for (uint64_t i = 0; i < steps; ++i) {
      uint32_t f[4];
      int32_t n[4];
      for (int l = 0; l < 4; ++l) {
        u[l] = next32(u[l]), v[l] = next32(v[l]);
        f[l] = float_word(u[l]);
        n[l] = static_cast<int32_t>(v[l]);
      }
      uint64_t h[2], g[2];
      int64_t k[2];
      for (int l = 0; l < 2; ++l) {
        p[l] = next64(p[l]), q[l] = next64(q[l]);
        h[l] = double_word(p[l], 32);
        g[l] = double_word(rot32(p[l]), 64);
        k[l] = static_cast<int64_t>(q[l]);
      }
      auto pf = [](uint64_t b) { return parts(b, 24, 8, 127); };
      auto pd = [](uint64_t b) { return parts(b, 53, 11, 1023); };
      j = 0;
      for (int m = 0; m < 4; ++m) {
        const Mode mode = static_cast<Mode>(m);
        int64_t r[4];
        for (int l = 0; l < 4; ++l) r[l] = to_int(pf(f[l]), mode);
        fold({pair(uint64_t(r[0]), uint64_t(r[1])), pair(uint64_t(r[2]), uint64_t(r[3]))});
        uint64_t fl[4];
        for (int l = 0; l < 4; ++l) fl[l] = int_to_float(n[l], 24, mode);
        fold({pair(fl[0], fl[1]), pair(fl[2], fl[3])});
        fold({pair(uint64_t(to_int(pd(h[0]), mode)), uint64_t(to_int(pd(h[1]), mode))), 0});
        uint64_t gf[2];
        for (int l = 0; l < 2; ++l) {
          const Parts x = pd(g[l]);
          gf[l] = f2u(x.negative, x.m, x.e, mode);
        }
        fold({pair(gf[0], gf[1]), 0});
        fold({int_to_float(k[0], 53, mode), 0});
        fold({int_to_float(k[1], 24, mode), 0});
        fold({uint64_t(to_int(pd(g[0]), mode)), 0});
        fold({uint64_t(int64_t(int32_t(to_int(pf(f[0]), mode)))), 0});
      }
      int64_t r[4];
      for (int l = 0; l < 4; ++l) r[l] = to_int(pf(f[l]), Zero);
      fold({pair(uint64_t(r[0]), uint64_t(r[1])), pair(uint64_t(r[2]), uint64_t(r[3]))});
      fold({pair(uint64_t(to_int(pd(h[0]), Zero)), uint64_t(to_int(pd(h[1]), Zero))), 0});
      fold({uint64_t(to_int(pd(g[1]), Zero)), 0});
      fold({uint64_t(to_int(pf(f[1]), Zero)), 0});
      fold({int_to_float(n[0], 53, Nearest), int_to_float(n[1], 53, Nearest)});
      uint64_t e[2];
      for (int l = 0; l < 2; ++l) {
        const Parts x = pf(f[l]);
        e[l] = d2u(x.negative, x.m, x.e, Nearest); // exact: 24 bits fit
      }
      fold({e[0], e[1]});
    }
    // The slots are not cleared, so a flipped result, which never reaches the generators, still
    // shows in every later checkpoint.
    out.checkpoints[c] = reduce_slots(d);
  }
  set_digest(out);
  return out;
}

} // namespace check_model
