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
  // The starting state, in the order the description gives.
  uint64_t state = seed;
  auto next = [&] { return finalise(state += 0x9E3779B97F4A7C15ull); };
  Lanes x[2], a[2], b[2], d[4];
  for (auto& r : x)
    for (auto& v : r.v) v = 0x3FF0000000000000ull | (next() & M);
  for (auto& r : a)
    for (auto& v : r.v) v = 0x3FE0000000000000ull | (next() & 0x0007FFFFFFFFFFFFull);
  for (auto& r : b)
    for (auto& v : r.v) v = 0x3FD0000000000000ull | (next() & M);
  uint64_t s = 0x3FF0000000000000ull | (next() & M);
  const uint64_t as = 0x3FE0000000000000ull | (next() & 0x0007FFFFFFFFFFFFull);
  const uint64_t bs = 0x3FD0000000000000ull | (next() & M);
  for (auto& r : d)
    for (auto& v : r.v) v = next();
  uint64_t ds = next();

  uint64_t op = 0;
  unsigned index = 0;
  auto vec = [&](Lanes r) {
    if (flip && op == flip->op) r.v[(flip->bit / 64) % W] ^= uint64_t{1} << (flip->bit % 64);
    if (index < 2 && op >= zero_from)
      for (unsigned l = 0; l < W; ++l) r.v[l] = 0;
    for (unsigned l = 0; l < W; ++l) {
      const uint64_t t = d[index % 4].v[l] ^ r.v[l];
      d[index % 4].v[l] = t + (t << 7);
    }
    ++op, ++index;
    return r;
  };
  auto scalar = [&](uint64_t r) {
    if (flip && op == flip->op) r ^= uint64_t{1} << (flip->bit % 64);
    const uint64_t t = ds ^ r;
    ds = t + (t << 7);
    ++op, ++index;
    return r;
  };
  auto each = [&](auto f) {
    Lanes r{};
    for (unsigned l = 0; l < W; ++l) r.v[l] = f(l);
    return r;
  };

  Outcome out;
  for (unsigned c = 0; c < 16; ++c) {
    for (uint64_t i = 0; i < steps; ++i) {
      index = 0;
      const Lanes p = vec(each([&](unsigned l) { return bits(dbl(x[0].v[l]) * dbl(a[0].v[l])); }));
      x[0] = vec(each([&](unsigned l) { return bits(dbl(p.v[l]) + dbl(b[0].v[l])); }));
      if (fused) {
        x[1] = vec(each([&](unsigned l) { return bits(fused_madd(dbl(x[1].v[l]), dbl(a[1].v[l]), dbl(b[1].v[l]))); }));
      } else {
        const Lanes q = vec(each([&](unsigned l) { return bits(dbl(x[1].v[l]) * dbl(a[1].v[l])); }));
        x[1] = vec(each([&](unsigned l) { return bits(dbl(q.v[l]) + dbl(b[1].v[l])); }));
      }
      const Lanes m = vec(each([&](unsigned l) { return x[0].v[l] & M; }));
      x[1] = vec(each([&](unsigned l) { return x[1].v[l] ^ m.v[l]; }));
      const Lanes n = vec(each([&](unsigned l) { return x[1].v[l] & M; }));
      x[0] = vec(each([&](unsigned l) { return x[0].v[l] ^ n.v[l]; }));
      const Lanes before = x[0];
      x[0] = vec(each([&](unsigned l) { return before.v[(l + 1) % W]; }));
      const uint64_t t = scalar(bits(dbl(s) * dbl(as)));
      s = scalar(bits(dbl(t) + dbl(bs)));
      if (fused) s = scalar(bits(fused_madd(dbl(s), dbl(as), dbl(bs))));
      s = scalar(s ^ (x[1].v[0] & M));
    }
    uint64_t flat[33];
    unsigned n = 0;
    for (auto& r : d)
      for (unsigned l = 0; l < W; ++l) flat[n++] = r.v[l];
    flat[n++] = ds;
    uint64_t h = 0x243F6A8885A308D3ull ^ n;
    for (unsigned k = 0; k < n; ++k) h = finalise(h ^ flat[k]);
    out.checkpoints[c] = h;
  }
  uint64_t h = 0x243F6A8885A308D3ull ^ 16u;
  for (unsigned k = 0; k < 16; ++k) h = finalise(h ^ out.checkpoints[k]);
  out.digest = h;
  return out;
}

} // namespace check_model
