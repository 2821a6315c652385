#include "x87/x87_model.h"

#include <cmath>
#include <cstring>

namespace check_model {
namespace {

uint64_t finalise(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct Ext {
  uint64_t mant;
  uint16_t sexp;
};

long double to_ld(Ext e) {
  long double v = 0;
  std::memcpy(&v, &e.mant, 8);
  std::memcpy(reinterpret_cast<char*>(&v) + 8, &e.sexp, 2);
  return v;
}
Ext of_ld(long double v) {
  Ext e{};
  std::memcpy(&e.mant, &v, 8);
  std::memcpy(&e.sexp, reinterpret_cast<const char*>(&v) + 8, 2);
  return e;
}

// Status word bits.
constexpr uint16_t PE = 0x20, C0 = 0x100, C1 = 0x200, C2 = 0x400, C3 = 0x4000;
constexpr uint16_t kCw[3] = {0x007F, 0x027F, 0x037F};

// The status word of an arithmetic result: PE when inexact, C1 when rounded
// up (`residual`: exact minus rounded, its sign), TOP as the stack leaves it.
uint16_t status(int residual_sign, unsigned top) {
  uint16_t sw = static_cast<uint16_t>(top << 11);
  if (residual_sign != 0) sw |= PE;
  if (residual_sign < 0) sw |= C1;
  return sw;
}
template <class T> int sign(T v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

// The sign of a * b - c, exactly, for finite a, b and c (a double widens to
// a long double exactly): the residual of a rounded product, quotient or
// root. In integer arithmetic, not the C library's fma, which some (MinGW's)
// round twice.
int product_minus(long double a, long double b, long double c) {
  using u128 = unsigned __int128;
  const Ext ea = of_ld(a), eb = of_ld(b), ec = of_ld(c);
  // value = mant * 2^exponent; a denormal's exponent is the smallest normal one's.
  auto exponent = [](Ext e) { return ((e.sexp & 0x7FFF) != 0 ? (e.sexp & 0x7FFF) : 1) - 16383 - 63; };
  auto width = [](u128 v) {
    const uint64_t hi = static_cast<uint64_t>(v >> 64), lo = static_cast<uint64_t>(v);
    return hi ? 128 - __builtin_clzll(hi) : lo ? 64 - __builtin_clzll(lo) : 0;
  };
  const int sp = ((ea.sexp ^ eb.sexp) >> 15) & 1, sc = (ec.sexp >> 15) & 1;
  u128 mp = u128{ea.mant} * eb.mant, mc = ec.mant;
  if (mp == 0 && mc == 0) return 0;
  if (mp == 0) return sc ? 1 : -1; // 0 - c
  if (mc == 0) return sp ? -1 : 1; // a * b - 0
  if (sp != sc) return sp ? -1 : 1;
  // Same signs: the magnitudes compared, each with its top bit at 127.
  const int ep = exponent(ea) + exponent(eb) - (128 - width(mp)), ec2 = exponent(ec) - (128 - width(mc));
  mp <<= 128 - width(mp), mc <<= 128 - width(mc);
  const int larger = ep != ec2 ? (ep > ec2 ? 1 : -1) : (mp > mc ? 1 : mp < mc ? -1 : 0);
  return sp ? -larger : larger;
}

// Tag words: one value on the stack (physical register 7) or two (6 and 7).
constexpr uint16_t kTagsOne = 0x3FFF, kTagsTwo = 0x0FFF, kTagsNone = 0xFFFF;

uint64_t env(uint16_t cw, uint16_t sw, uint16_t tw) {
  return uint64_t{cw} | (uint64_t{sw} << 16) | (uint64_t{tw} << 32);
}

struct Op {
  long double value;
  uint16_t sw;
};

// The four chain operations at precision p (0: 24, 1: 53, 2: 64 bits).
Op add(int p, long double x, long double y) {
  if (p == 0) {
    const double exact = double(float(x)) + double(float(y));
    const float r = float(exact);
    return {r, status(sign(exact - double(r)), 6)};
  }
  if (p == 1) {
    const double a = double(x), b = double(y), r = a + b, bb = r - a, e = (a - (r - bb)) + (b - bb);
    return {r, status(sign(e), 6)};
  }
  const long double r = x + y, bb = r - x, e = (x - (r - bb)) + (y - bb);
  return {r, status(sign(e), 6)};
}
Op mul(int p, long double x, long double y) {
  if (p == 0) {
    const double exact = double(float(x)) * double(float(y));
    const float r = float(exact);
    return {r, status(sign(exact - double(r)), 6)};
  }
  if (p == 1) {
    const double r = double(x) * double(y);
    return {r, status(product_minus(double(x), double(y), r), 6)};
  }
  const long double r = x * y;
  return {r, status(product_minus(x, y, r), 6)};
}
Op div(int p, long double x, long double y) {
  // exact - q has the sign of x - q * y (y > 0).
  if (p == 0) {
    const float q = float(x) / float(y);
    return {q, status(sign(double(float(x)) - double(q) * double(float(y))), 6)};
  }
  if (p == 1) {
    const double q = double(x) / double(y);
    return {q, status(-product_minus(q, double(y), double(x)), 6)};
  }
  const long double q = x / y;
  return {q, status(-product_minus(q, y, x), 6)};
}
Op root(int p, long double x) {
  if (p == 0) {
    const float s = std::sqrt(float(x));
    return {s, status(sign(double(float(x)) - double(s) * double(s)), 7)};
  }
  if (p == 1) {
    const double s = std::sqrt(double(x));
    return {s, status(-product_minus(s, s, double(x)), 7)};
  }
  const long double s = std::sqrt(x);
  return {s, status(-product_minus(s, s, x), 7)};
}

// fprem's condition codes: C0, C3, C1 are the quotient's bits 2, 1 and 0;
// C2 clear, the remainder complete.
uint16_t quotient_bits(uint64_t n) {
  uint16_t sw = static_cast<uint16_t>(6u << 11);
  if (n & 4) sw |= C0;
  if (n & 2) sw |= C3;
  if (n & 1) sw |= C1;
  return sw;
}

// The partial remainders: y = q * c + r exactly, q truncated (fprem) or
// nearest with ties to even (fprem1); C0, C3, C1 are q's bits 2, 1 and 0.
// In integer arithmetic, not the C library's fmal (some round twice), for
// what a pass computes: finite normal operands whose exponents are less
// than 64 apart, so the remainder is complete. Anything else (only a
// corrupted value) takes fmal.
Op prem_by_fmal(long double y, long double c, bool nearest) {
  long double q = std::trunc(y / c);
  long double r = std::fmal(-q, c, y);
  if (!nearest) {
    while (r < 0) q -= 1, r = std::fmal(-q, c, y);
    while (r >= c) q += 1, r = std::fmal(-q, c, y);
  } else {
    q = std::nearbyint(y / c);
    r = std::fmal(-q, c, y);
    while (2 * r > c || (2 * r == c && std::fmod(q, 2.0L) != 0)) q += 1, r = std::fmal(-q, c, y);
    while (2 * r < -c || (2 * r == -c && std::fmod(q, 2.0L) != 0)) q -= 1, r = std::fmal(-q, c, y);
  }
  return {r, quotient_bits(static_cast<uint64_t>(q))};
}

Op prem(long double y, long double c, bool nearest) {
  using u128 = unsigned __int128;
  const Ext ey = of_ld(y), ec = of_ld(c);
  const int xy = ey.sexp & 0x7FFF, xc = ec.sexp & 0x7FFF;
  auto normal = [](int x, uint64_t m) { return x != 0 && x != 0x7FFF && (m >> 63) != 0; };
  if (!normal(xy, ey.mant) || !normal(xc, ec.mant) || xy - xc >= 64 || xc - xy >= 64)
    return prem_by_fmal(y, c, nearest);
  // |y| and |c| as integers in units of 2^(e - 16383 - 63), e the smaller exponent.
  const int e = xy < xc ? xy : xc;
  const u128 my = u128{ey.mant} << (xy - e), mc = u128{ec.mant} << (xc - e);
  uint64_t q = static_cast<uint64_t>(my / mc);
  u128 rem = my % mc; // below 2^64: mc is, or else q = 0 and rem = |y|
  bool flip = false;  // r's sign against y's
  if (nearest && (2 * rem > mc || (2 * rem == mc && (q & 1)))) ++q, rem = mc - rem, flip = true;
  const uint16_t sign = static_cast<uint16_t>(((ey.sexp >> 15) ^ (flip ? 1 : 0)) << 15);
  const uint16_t sw = quotient_bits(q);
  if (rem == 0) return {to_ld({0, sign}), sw};
  const uint64_t r = static_cast<uint64_t>(rem);
  const int shift = __builtin_clzll(r);
  if (e - shift <= 0) return prem_by_fmal(y, c, nearest); // a denormal remainder
  return {to_ld({r << shift, static_cast<uint16_t>(sign | (e - shift))}), sw};
}

Ext unit(uint64_t random, unsigned bits, bool below_1_5) {
  uint64_t m = random | (uint64_t{1} << 63);
  if (bits < 64) m &= ~(~uint64_t{0} >> bits);
  if (below_1_5) m &= ~(uint64_t{1} << 62);
  return {m, 0x3FFF};
}

} // namespace

Outcome x87_pass(uint64_t seed, uint64_t steps, const Flip* flip) {
  uint64_t state = seed;
  auto next = [&] { return finalise(state += 0x9E3779B97F4A7C15ull); };
  Ext x[3], a[3], b[3], c[3];
  const unsigned bits[3] = {24, 53, 64};
  for (unsigned k = 0; k < 3; ++k) {
    x[k] = unit(next(), bits[k], false);
    a[k] = unit(next(), bits[k], false);
    b[k] = unit(next(), bits[k], false);
    c[k] = unit(next(), bits[k], true);
  }
  uint64_t d[4];
  for (auto& w : d) w = next();

  uint64_t op = 0;
  unsigned j = 0;
  auto word = [&](uint64_t w) {
    const uint64_t t = d[j % 4] ^ w;
    d[j % 4] = t + (t << 7);
  };
  auto flipped = [&](unsigned width) { return flip && flip->op == op ? uint64_t{1} << ((flip->bit % 80) % width) : 0; };
  auto value = [&](long double v) {
    Ext e = of_ld(v);
    if (flip && flip->op == op) {
      const unsigned bit = flip->bit % 80;
      if (bit < 64)
        e.mant ^= uint64_t{1} << bit;
      else
        e.sexp = static_cast<uint16_t>(e.sexp ^ (1u << (bit - 64)));
    }
    word(e.mant);
    word(e.sexp);
    ++op, ++j;
    return to_ld(e);
  };
  auto integer = [&](uint64_t v) {
    word(v ^ flipped(64));
    ++op, ++j;
  };
  auto environment = [&](uint16_t cw, uint16_t sw, uint16_t tw, bool c023) {
    if (!c023) sw = static_cast<uint16_t>(sw & ~(C0 | C2 | C3));
    word(env(cw, sw, tw) ^ flipped(48));
    ++op, ++j;
  };

  Outcome out;
  long double v[3] = {to_ld(x[0]), to_ld(x[1]), to_ld(x[2])};
  for (unsigned cp = 0; cp < 16; ++cp) {
    for (uint64_t i = 0; i < steps; ++i) {
      j = 0;
      for (int k = 0; k < 3; ++k) {
        Op r = add(k, v[k], to_ld(b[k]));
        long double t = value(r.value);
        environment(kCw[k], r.sw, kTagsTwo, false);
        r = mul(k, t, to_ld(a[k]));
        t = value(r.value);
        environment(kCw[k], r.sw, kTagsTwo, false);
        r = div(k, t, to_ld(c[k]));
        t = value(r.value);
        environment(kCw[k], r.sw, kTagsTwo, false);
        r = root(k, t);
        v[k] = value(r.value);
        environment(kCw[k], r.sw, kTagsOne, false);
      }
      const long double y40 = std::ldexp(v[2], 40), y10 = std::ldexp(v[2], 10);
      const long double nearest = std::nearbyint(y40), truncated = std::trunc(y40);
      integer(static_cast<uint64_t>(static_cast<int64_t>(nearest)));
      environment(kCw[2], status(sign(y40 - nearest), 0), kTagsNone, false);
      integer(static_cast<uint64_t>(static_cast<int64_t>(truncated)));
      environment(kCw[2], status(sign(y40 - truncated), 0), kTagsNone, false);
      Op r = prem(y10, to_ld(c[2]), false);
      value(r.value);
      environment(kCw[2], r.sw, kTagsTwo, true);
      r = prem(y10, to_ld(c[2]), true);
      value(r.value);
      environment(kCw[2], r.sw, kTagsTwo, true);
    }
    uint64_t h = 0x243F6A8885A308D3ull ^ 4u;
    for (unsigned k = 0; k < 4; ++k) h = finalise(h ^ d[k]);
    out.checkpoints[cp] = h;
  }
  uint64_t h = 0x243F6A8885A308D3ull ^ 16u;
  for (unsigned k = 0; k < 16; ++k) h = finalise(h ^ out.checkpoints[k]);
  out.digest = h;
  return out;
}

} // namespace check_model
