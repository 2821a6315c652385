// The fp64 checks one lane at a time: the host's scalar double arithmetic
// (round to nearest) and a fused multiply-add of its own, which rounds once.
#include "fp64/fp64_model.h"

#include <cmath>

#include "model/pass_model.h"

namespace check_model {
namespace {

constexpr uint64_t M = 0x000FFFFFFFFFFFFFull;

// x * y + z rounded once to nearest even, in integer arithmetic, for any
// finite operands: positive normal ones are all a correct pass computes,
// but a corrupted value may be negative, tiny or huge. Not the C library's:
// some (MinGW's) round twice. Infinities and NaNs, which only a corrupted
// exponent makes, take the host's multiply and add.
double fused_madd(double x, double y, double z) {
  const uint64_t bx = b64(x), by = b64(y), bz = b64(z);
  auto field = [](uint64_t b) { return static_cast<int>((b >> 52) & 0x7FF); };
  if (field(bx) == 0x7FF || field(by) == 0x7FF) return x * y + z;
  if (field(bz) == 0x7FF) return z + 0.0; // the exact product is finite, even where x * y would overflow
  using u128 = unsigned __int128;
  // value = m * 2^e with m the integer significand (subnormals: no hidden bit).
  auto sig = [&](uint64_t b) { return field(b) != 0 ? (b & M) | (uint64_t{1} << 52) : b & M; };
  auto ex = [&](uint64_t b) { return (field(b) != 0 ? field(b) : 1) - 1075; };
  auto width = [](u128 v) {
    const uint64_t hi = static_cast<uint64_t>(v >> 64), lo = static_cast<uint64_t>(v);
    return hi ? 128 - __builtin_clzll(hi) : lo ? 64 - __builtin_clzll(lo) : 0;
  };
  u128 p = u128{sig(bx)} * sig(by);
  u128 q = sig(bz);
  if (p == 0) return x * y + z; // an exact zero product: the sum is the add's
  const uint64_t sp = (bx ^ by) >> 63, sz = bz >> 63;
  // Both terms with their top bit at 126, then the one with the smaller
  // exponent shifted right, what falls off kept as a sticky bit (with 73
  // bits below the result's, a sticky bit rounds as the exact value would).
  int ep = ex(bx) + ex(by), eq = ex(bz);
  ep -= 127 - width(p), p <<= 127 - width(p);
  if (q != 0) eq -= 127 - width(q), q <<= 127 - width(q);
  auto shift_right = [](u128 v, int n) -> u128 {
    if (n <= 0) return v;
    if (n >= 127) return v != 0 ? 1 : 0;
    const u128 lost = v & ((u128{1} << n) - 1);
    return (v >> n) | (lost != 0 ? 1 : 0);
  };
  if (q == 0)
    eq = ep;
  else if (ep >= eq)
    q = shift_right(q, ep - eq), eq = ep;
  else
    p = shift_right(p, eq - ep), ep = eq;
  u128 sum;
  uint64_t sign;
  if (sp == sz) {
    sum = p + q, sign = sp; // top bit at most 127: no overflow
  } else if (p >= q) {
    sum = p - q, sign = sp;
  } else {
    sum = q - p, sign = sz;
  }
  if (sum == 0) return 0.0; // an exact cancellation: +0 when rounding to nearest
  // The result's lowest bit: 53 bits below its top, but not below 2^-1074.
  int lsb = ep + width(sum) - 53;
  if (lsb < -1074) lsb = -1074;
  const int drop = lsb - ep;
  u128 keep = 0;
  if (drop <= 0) { // a cancellation left it exact
    keep = sum << -drop;
  } else if (drop <= 128) {
    const u128 rest = drop == 128 ? sum : sum & ((u128{1} << drop) - 1), half = u128{1} << (drop - 1);
    keep = drop == 128 ? 0 : sum >> drop;
    if (rest > half || (rest == half && (keep & 1))) ++keep;
  } // else below half the smallest subnormal: zero
  if (keep == 0) return f64(sign << 63);
  if (keep >> 53) keep >>= 1, ++lsb; // rounded up to the next binade (exact: keep was 2^53)
  uint64_t out = sign << 63;
  if (keep >> 52) {
    const int biased = lsb + 1075;
    if (biased >= 0x7FF) return f64(out | (uint64_t{0x7FF} << 52)); // overflow: infinity
    out |= (uint64_t(biased) << 52) | (static_cast<uint64_t>(keep) & M);
  } else {
    out |= static_cast<uint64_t>(keep); // subnormal: lsb is 2^-1074
  }
  return f64(out);
}

struct Lanes {
  uint64_t v[8];
};

} // namespace

Outcome fp64_pass(unsigned W, bool fused, uint64_t seed, uint64_t steps, const Flip* flip, uint64_t zero_from,
                  bool* ranges_held) {
  constexpr unsigned kRounds = 4;
  constexpr unsigned G = 12; // groups

  // The starting state, in the order the description gives: 12 groups of
  // H, then of L, 4 multipliers, the fused multiplier and addend, 4
  // offsets, 4 addends (8 lanes each), then the scalar chain's sh, sl, sm0,
  // sm1, sf, sc, sa.
  Draws draws(seed);
  auto draw = [&](uint64_t top, uint64_t mask) { return top | (draws.next() & mask); };
  constexpr uint64_t kHi = 0x4000000000000000ull;                                    // [2, 4)
  constexpr uint64_t kLo = 0x3FC0000000000000ull, kLoMask = M | (uint64_t{3} << 52); // [0.125, 2)
  constexpr uint64_t kSl = 0x3FE0000000000000ull, kSlMask = M | (uint64_t{1} << 52); // [0.5, 2)
  constexpr uint64_t kMul = 0x3FD0000000000000ull, kFmul = 0x3FC0000000000000ull;    // [0.25, 0.5), [0.125, 0.25)
  constexpr uint64_t kOffset = 0xBFD0000000000000ull,
                     kOffsetMask = (M >> 1) & ~uint64_t{3};                     // [-0.375, -0.25), k * 2^-52
  constexpr uint64_t kAdd = 0x3FFE000000000000ull, kSa = 0x3FF8000000000000ull; // [1.875, 2), [1.5, 2)
  Lanes h[G], l[G], mul[4], fmul, fadd, offset[4], add[4];
  for (auto& r : h)
    for (auto& v : r.v) v = draw(kHi, M);
  for (auto& r : l)
    for (auto& v : r.v) v = draw(kLo, kLoMask);
  for (auto& r : mul)
    for (auto& v : r.v) v = draw(kMul, M);
  for (auto& v : fmul.v) v = draw(kFmul, M);
  for (auto& v : fadd.v) v = draw(kMul, M);
  for (auto& r : offset)
    for (auto& v : r.v) v = draw(kOffset, kOffsetMask);
  for (auto& r : add)
    for (auto& v : r.v) v = draw(kAdd, M >> 3);
  uint64_t sh = draw(kHi, M), sl = draw(kSl, kSlMask);
  const uint64_t sm0 = draw(kMul, M), sm1 = draw(kMul, M), sf = draw(kFmul, M), sc = draw(kMul, M);
  const uint64_t sa = draw(kSa, M >> 1);

  // What the design promises of a correct pass: every word in its range,
  // every offset sum exact. In units of 2^-56 every value of magnitude in
  // [2^-3, 2) is an integer below 2^57, so the sums compare exactly.
  bool held = true;
  const bool watch = ranges_held && !flip; // only where asked: it costs about a fifth of the model's time
  auto in = [](uint64_t v, double lo, double hi) { return f64(v) >= lo && f64(v) < hi; };
  auto fixed = [](uint64_t v) { return static_cast<int64_t>(f64(v) * 0x1p56); };

  uint64_t op = 0; // the pass's result number
  auto result = [&](uint64_t r, unsigned lane, bool vector) {
    if (flip && op == flip->op) {
      const unsigned bit = vector ? flip->bit % (64 * W) : flip->bit % 64;
      if (!vector || bit / 64 == lane) r ^= uint64_t{1} << (bit % 64);
    }
    if (!vector && op >= zero_from) r = 0;
    return r;
  };
  auto mulv = [&](uint64_t x, uint64_t y) { return b64(f64(x) * f64(y)); };
  auto addv = [&](uint64_t x, uint64_t y) { return b64(f64(x) + f64(y)); };

  Outcome out;
  for (unsigned c = 0; c < 16; ++c) {
    for (uint64_t i = 0; i < steps; ++i) {
      for (unsigned k = 0; k < kRounds; ++k) {
        for (unsigned g = 0; g < G; ++g) {
          // r[0..3]: products (the first fused where the set has FMA);
          // r[4..7]: each product plus its offset; r[8..11]: sums of L.
          uint64_t r[12][8];
          for (unsigned j = 0; j < 12; ++j, ++op) {
            if (j == 8) // L takes the four offset products before the sums read it
              for (unsigned w = 0; w < W; ++w) l[g].v[w] ^= r[4][w] ^ r[5][w] ^ r[6][w] ^ r[7][w];
            for (unsigned w = 0; w < W; ++w) {
              uint64_t v;
              if (j == 0)
                v = fused ? b64(fused_madd(f64(h[g].v[w]), f64(fmul.v[w]), f64(fadd.v[w])))
                          : mulv(h[g].v[w], mul[0].v[w]);
              else if (j < 4)
                v = mulv(h[g].v[w], mul[j].v[w]);
              else if (j < 8)
                v = addv(r[j - 4][w], offset[j - 4].v[w]);
              else
                v = addv(l[g].v[w], add[j - 8].v[w]);
              r[j][w] = result(v, w, true);
            }
            if (j >= 4 && j < 8 && watch)
              for (unsigned w = 0; w < W; ++w)
                held = held && in(r[j][w], 0.125, 2) && in(r[j - 4][w], 0.5, 2) &&
                       fixed(r[j - 4][w]) + fixed(offset[j - 4].v[w]) == fixed(r[j][w]);
          }
          for (unsigned w = 0; w < W; ++w) h[g].v[w] ^= r[8][w] ^ r[9][w] ^ r[10][w] ^ r[11][w];
          if (watch)
            for (unsigned w = 0; w < W; ++w) held = held && in(h[g].v[w], 2, 4) && in(l[g].v[w], 0.125, 2);
        }
        Lanes rotated;
        for (unsigned w = 0; w < W; ++w) rotated.v[w] = result(h[k].v[(w + 1) % W], w, true);
        h[k] = rotated;
        ++op;
      }
      const uint64_t t0 = result(fused ? b64(fused_madd(f64(sh), f64(sf), f64(sc))) : mulv(sh, sm0), 0, false);
      ++op;
      const uint64_t t1 = result(mulv(sh, sm1), 0, false);
      ++op;
      sl ^= t0 ^ t1;
      const uint64_t u = result(addv(sl, sa), 0, false);
      ++op;
      sh ^= u ^ h[0].v[0];
    }
    uint64_t flat[2 * G * 8 + 2];
    unsigned n = 0;
    for (unsigned g = 0; g < G; ++g) {
      for (unsigned w = 0; w < W; ++w) flat[n++] = h[g].v[w];
      for (unsigned w = 0; w < W; ++w) flat[n++] = l[g].v[w];
    }
    flat[n++] = sh;
    flat[n++] = sl;
    out.checkpoints[c] = reduce(flat, n);
  }
  set_digest(out);
  if (ranges_held) *ranges_held = held;
  return out;
}

} // namespace check_model
