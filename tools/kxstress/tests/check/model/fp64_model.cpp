// The fp64 checks one lane at a time: the host's scalar double arithmetic
// (round to nearest) and a fused multiply-add of its own, which rounds once.
#include "fp64_model.h"

#include <cmath>
#include <cstring>

namespace check_model {
namespace {

uint64_t finalise(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double dbl(uint64_t u) {
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}
uint64_t bits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}

constexpr uint64_t M = 0x000FFFFFFFFFFFFFull;

// x * y + z rounded once to nearest even, in integer arithmetic, for
// finite positive normal operands (all the pass computes unless a test
// corrupts a value; then the C library's fma, which glibc rounds once).
// Not the C library's throughout: some (MinGW's) round twice.
double fused_madd(double x, double y, double z) {
  const uint64_t bx = bits(x), by = bits(y), bz = bits(z);
  auto normal_positive = [](uint64_t b) {
    return (b >> 63) == 0 && ((b >> 52) & 0x7FF) != 0 && ((b >> 52) & 0x7FF) != 0x7FF;
  };
  if (!normal_positive(bx) || !normal_positive(by) || !normal_positive(bz)) return std::fma(x, y, z);
  using u128 = unsigned __int128;
  // value = m * 2^e with m the 53-bit integer significand.
  auto sig = [](uint64_t b) { return (b & M) | (uint64_t{1} << 52); };
  auto ex = [](uint64_t b) { return static_cast<int>((b >> 52) & 0x7FF) - 1075; };
  // Both terms as 128-bit integers with their top bit at 126, then the one
  // with the smaller exponent shifted right, what falls off kept as a sticky bit.
  u128 p = u128{sig(bx)} * sig(by); // 105 or 106 bits
  int ep = ex(bx) + ex(by);
  const int pw = 128 - (static_cast<uint64_t>(p >> 64) ? __builtin_clzll(static_cast<uint64_t>(p >> 64))
                                                       : 64 + __builtin_clzll(static_cast<uint64_t>(p)));
  p <<= (127 - pw), ep -= (127 - pw);
  u128 q = u128{sig(bz)} << (127 - 53);
  int eq = ex(bz) - (127 - 53);
  auto shift_right = [](u128 v, int n) -> u128 {
    if (n <= 0) return v;
    if (n >= 127) return v != 0 ? 1 : 0;
    const u128 lost = v & ((u128{1} << n) - 1);
    return (v >> n) | (lost != 0 ? 1 : 0);
  };
  if (ep >= eq)
    q = shift_right(q, ep - eq), eq = ep;
  else
    p = shift_right(p, eq - ep), ep = eq;
  u128 sum = p + q; // top bit at most 127: no overflow
  int e = ep;
  const int sw = 128 - (static_cast<uint64_t>(sum >> 64) ? __builtin_clzll(static_cast<uint64_t>(sum >> 64))
                                                         : 64 + __builtin_clzll(static_cast<uint64_t>(sum)));
  const int drop = sw - 53;
  u128 keep = sum >> drop;
  const u128 rest = sum & ((u128{1} << drop) - 1), half = u128{1} << (drop - 1);
  if (rest > half || (rest == half && (keep & 1))) ++keep;
  e += drop;
  if (keep >> 53) keep >>= 1, ++e;
  return std::ldexp(static_cast<double>(static_cast<uint64_t>(keep)), e);
}

struct Lanes {
  uint64_t v[8];
};

} // namespace

Outcome fp64_pass(unsigned W, bool fused, uint64_t seed, uint64_t steps, const Flip* flip, uint64_t zero_from) {
  constexpr unsigned kRounds = 4;
  constexpr unsigned G = 12; // groups

  // The starting state, in the order the description gives: 12 groups of
  // H, then of L, 4 multipliers, the fused multiplier and addend, 4 addends
  // (8 lanes each), then the scalar chain's sh, sl, sm0, sm1, sf, sc, sa.
  uint64_t state = seed;
  auto next = [&] { return finalise(state += 0x9E3779B97F4A7C15ull); };
  auto draw = [&](uint64_t top, uint64_t mask) { return top | (next() & mask); };
  constexpr uint64_t kHi = 0x4000000000000000ull, kLo = 0x3FE0000000000000ull, kLoMask = M | (uint64_t{1} << 52);
  constexpr uint64_t kMul = 0x3FD0000000000000ull, kFmul = 0x3FC0000000000000ull, kAdd = 0x3FF8000000000000ull;
  Lanes h[G], l[G], mul[4], fmul, fadd, add[4];
  for (auto& r : h)
    for (auto& v : r.v) v = draw(kHi, M);
  for (auto& r : l)
    for (auto& v : r.v) v = draw(kLo, kLoMask);
  for (auto& r : mul)
    for (auto& v : r.v) v = draw(kMul, M);
  for (auto& v : fmul.v) v = draw(kFmul, M);
  for (auto& v : fadd.v) v = draw(kMul, M);
  for (auto& r : add)
    for (auto& v : r.v) v = draw(kAdd, M >> 1);
  uint64_t sh = draw(kHi, M), sl = draw(kLo, kLoMask);
  const uint64_t sm0 = draw(kMul, M), sm1 = draw(kMul, M), sf = draw(kFmul, M), sc = draw(kMul, M);
  const uint64_t sa = draw(kAdd, M >> 1);

  uint64_t op = 0; // the pass's result number
  auto result = [&](uint64_t r, unsigned lane, bool vector) {
    if (flip && op == flip->op) {
      const unsigned bit = vector ? flip->bit % (64 * W) : flip->bit % 64;
      if (!vector || bit / 64 == lane) r ^= uint64_t{1} << (bit % 64);
    }
    if (!vector && op >= zero_from) r = 0;
    return r;
  };
  auto mulv = [&](uint64_t x, uint64_t y) { return bits(dbl(x) * dbl(y)); };
  auto addv = [&](uint64_t x, uint64_t y) { return bits(dbl(x) + dbl(y)); };

  Outcome out;
  for (unsigned c = 0; c < 16; ++c) {
    for (uint64_t i = 0; i < steps; ++i) {
      for (unsigned k = 0; k < kRounds; ++k) {
        for (unsigned g = 0; g < G; ++g) {
          uint64_t r[8][8];
          for (unsigned j = 0; j < 8; ++j, ++op) {
            if (j == 4) // L takes the four products before the sums read it
              for (unsigned w = 0; w < W; ++w) l[g].v[w] ^= r[0][w] ^ r[1][w] ^ r[2][w] ^ r[3][w];
            for (unsigned w = 0; w < W; ++w) {
              uint64_t v;
              if (j == 0)
                v = fused ? bits(fused_madd(dbl(h[g].v[w]), dbl(fmul.v[w]), dbl(fadd.v[w])))
                          : mulv(h[g].v[w], mul[0].v[w]);
              else if (j < 4)
                v = mulv(h[g].v[w], mul[j].v[w]);
              else
                v = addv(l[g].v[w], add[j - 4].v[w]);
              r[j][w] = result(v, w, true);
            }
          }
          for (unsigned w = 0; w < W; ++w) h[g].v[w] ^= r[4][w] ^ r[5][w] ^ r[6][w] ^ r[7][w];
        }
        Lanes rotated;
        for (unsigned w = 0; w < W; ++w) rotated.v[w] = result(h[k].v[(w + 1) % W], w, true);
        h[k] = rotated;
        ++op;
      }
      const uint64_t t0 = result(fused ? bits(fused_madd(dbl(sh), dbl(sf), dbl(sc))) : mulv(sh, sm0), 0, false);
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
    uint64_t hh = 0x243F6A8885A308D3ull ^ n;
    for (unsigned k = 0; k < n; ++k) hh = finalise(hh ^ flat[k]);
    out.checkpoints[c] = hh;
  }
  uint64_t hh = 0x243F6A8885A308D3ull ^ 16u;
  for (unsigned k = 0; k < 16; ++k) hh = finalise(hh ^ out.checkpoints[k]);
  out.digest = hh;
  return out;
}

} // namespace check_model
