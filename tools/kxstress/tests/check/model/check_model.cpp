// The checked workloads, one lane at a time. A vector pass is simulated on
// arrays of 32-bit lanes; a "64-bit lane" is the pair (2i, 2i + 1), low half
// first, as x86 lays it out. Floats are rounded by the host's scalar
// arithmetic (round to nearest); the fused multiply-add is computed exactly.
#include "check_model.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace check_model {
namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

uint64_t finalise(uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  z ^= z >> 31;
  return z;
}

uint64_t hash_words(const uint64_t* w, unsigned n) {
  uint64_t h = 0x243F6A8885A308D3ull ^ n;
  for (unsigned i = 0; i < n; ++i) h = finalise(h ^ w[i]);
  return h;
}

float as_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
uint32_t as_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// a * b + c rounded once: the double product is exact; the double sum is
// rounded to odd (sticky bit kept), so converting it to float rounds right.
float exact_fma(float a, float b, float c) {
  const double prod = static_cast<double>(a) * static_cast<double>(b);
  const double sum = prod + static_cast<double>(c);
  const double back = sum - prod;
  const double err = (prod - (sum - back)) + (static_cast<double>(c) - back);
  if (err == 0.0) return static_cast<float>(sum);
  uint64_t u;
  std::memcpy(&u, &sum, 8);
  if ((u & 1) == 0) {
    const bool away = (err > 0) == (sum > 0);
    u = away ? u + 1 : u - 1;
  }
  double odd;
  std::memcpy(&odd, &u, 8);
  return static_cast<float>(odd);
}

bool normal(float f) { return std::fpclassify(f) == FP_NORMAL; }

using Vec = std::array<uint32_t, 16>;

struct Sim {
  unsigned lanes;
  bool fused;
  Vec x[4], a[4], b[4], u;
  Vec q; // 64-bit lanes as pairs of 32-bit lanes
  std::array<uint64_t, 8> d[4];
  Vec slot[4];
  uint64_t op = 0; // results so far
  unsigned index = 0;
  const Flip* flip;
  Operands* seen;

  uint64_t lane64(const Vec& v, unsigned i) const { return v[2 * i] | (uint64_t{v[2 * i + 1]} << 32); }
  void set64(Vec& v, unsigned i, uint64_t value) {
    v[2 * i] = static_cast<uint32_t>(value);
    v[2 * i + 1] = static_cast<uint32_t>(value >> 32);
  }

  // Every result passes here: corrupted if it is the chosen one, then
  // folded into digest slot (index in the step) % 4.
  Vec result(Vec r) {
    if (flip && op == flip->op) r[flip->bit / 32] ^= uint32_t{1} << (flip->bit % 32);
    auto& slot_d = d[index % 4];
    for (unsigned i = 0; i < lanes / 2; ++i) {
      const uint64_t t = slot_d[i] ^ lane64(r, i);
      slot_d[i] = t + (t << 7);
    }
    ++op;
    ++index;
    return r;
  }

  void count(std::initializer_list<float> operands, float out) {
    if (!seen) return;
    ++seen->float_ops;
    bool ok = normal(out);
    for (float f : operands) ok = ok && normal(f);
    if (ok) ++seen->normal;
  }

  Vec fma(const Vec& p, const Vec& m, const Vec& c) {
    Vec r{};
    for (unsigned i = 0; i < lanes; ++i) {
      const float out = exact_fma(as_float(p[i]), as_float(m[i]), as_float(c[i]));
      count({as_float(p[i]), as_float(m[i]), as_float(c[i])}, out);
      r[i] = as_bits(out);
    }
    return r;
  }
  Vec mul(const Vec& p, const Vec& m) {
    Vec r{};
    for (unsigned i = 0; i < lanes; ++i) {
      const float out = as_float(p[i]) * as_float(m[i]);
      count({as_float(p[i]), as_float(m[i])}, out);
      r[i] = as_bits(out);
    }
    return r;
  }
  Vec add(const Vec& p, const Vec& c) {
    Vec r{};
    for (unsigned i = 0; i < lanes; ++i) {
      const float out = as_float(p[i]) + as_float(c[i]);
      count({as_float(p[i]), as_float(c[i])}, out);
      r[i] = as_bits(out);
    }
    return r;
  }

  void step(uint64_t s) {
    constexpr uint32_t kMant = 0x007FFFFF;
    index = 0;
    for (int k = 0; k < 4; ++k) {
      if (fused && k < 2) {
        x[k] = result(fma(x[k], a[k], b[k]));
      } else {
        const Vec t = result(mul(x[k], a[k]));
        x[k] = result(add(t, b[k]));
      }
    }
    Vec r{};
    for (unsigned i = 0; i < lanes; ++i) r[i] = x[0][(i + 1) % lanes];
    x[0] = result(r);
    for (unsigned i = 0; i < lanes; ++i) r[i] = x[1][i ^ 1];
    x[1] = result(r);
    for (unsigned i = 0; i < lanes; ++i) r[i] = u[i] ^ (u[i] << 13);
    u = result(r);
    for (unsigned i = 0; i < lanes; ++i) r[i] = u[i] ^ (u[i] >> 17);
    u = result(r);
    for (unsigned i = 0; i < lanes; ++i) r[i] = u[i] ^ (u[i] << 5);
    u = result(r);
    for (unsigned i = 0; i < lanes / 2; ++i) set64(r, i, lane64(q, i) + lane64(x[2], i));
    q = result(r);
    for (unsigned i = 0; i < lanes / 2; ++i) set64(r, i, lane64(q, i) ^ (lane64(q, i) >> 29));
    q = result(r);
    for (unsigned i = 0; i < lanes; ++i) r[i] = u[i] & kMant;
    const Vec m = result(r);
    for (unsigned i = 0; i < lanes; ++i) r[i] = x[2][i] ^ m[i];
    x[2] = result(r);
    for (unsigned i = 0; i < lanes; ++i) r[i] = q[i] & kMant;
    const Vec n = result(r);
    for (unsigned i = 0; i < lanes; ++i) r[i] = x[3][i] & ~kMant;
    const Vec h = result(r);
    for (unsigned i = 0; i < lanes; ++i) r[i] = h[i] | n[i];
    x[3] = result(r);
    slot[s % 4] = x[3];
    const Vec y = result(slot[(s + 1) % 4]);
    for (unsigned i = 0; i < lanes; ++i) r[i] = y[i] & kMant;
    const Vec e = result(r);
    for (unsigned i = 0; i < lanes; ++i) r[i] = x[1][i] ^ e[i];
    x[1] = result(r);
  }
};

} // namespace

Outcome vector_pass(unsigned lanes, bool fused, uint64_t seed, uint64_t steps, const Flip* flip, Operands* seen) {
  Sim sim{};
  sim.lanes = lanes;
  sim.fused = fused;
  sim.flip = flip;
  sim.seen = seen;
  // The starting state, drawn in this order from splitmix64 of the seed.
  uint64_t g = seed;
  auto draw = [&] {
    g += kGolden;
    return finalise(g);
  };
  for (auto& v : sim.x)
    for (unsigned i = 0; i < lanes; ++i) v[i] = 0x3F800000u | static_cast<uint32_t>(draw() & 0x7FFFFF);
  for (auto& v : sim.a)
    for (unsigned i = 0; i < lanes; ++i) v[i] = 0x3F000000u | static_cast<uint32_t>(draw() & 0x3FFFFF);
  for (auto& v : sim.b)
    for (unsigned i = 0; i < lanes; ++i) v[i] = 0x3E800000u | static_cast<uint32_t>(draw() & 0x7FFFFF);
  for (unsigned i = 0; i < lanes; ++i) sim.u[i] = static_cast<uint32_t>(draw()) | 1u;
  for (unsigned i = 0; i < lanes / 2; ++i) sim.set64(sim.q, i, draw());
  for (auto& slot_d : sim.d)
    for (unsigned i = 0; i < lanes / 2; ++i) slot_d[i] = draw();
  for (auto& v : sim.slot) v = sim.x[3];

  Outcome out;
  uint64_t s = 0;
  for (unsigned c = 0; c < 16; ++c) {
    for (uint64_t i = 0; i < steps; ++i) sim.step(s++);
    std::vector<uint64_t> all;
    for (const auto& slot_d : sim.d)
      for (unsigned i = 0; i < lanes / 2; ++i) all.push_back(slot_d[i]);
    out.checkpoints[c] = hash_words(all.data(), static_cast<unsigned>(all.size()));
  }
  out.digest = hash_words(out.checkpoints.data(), 16);
  return out;
}

// Contents after sweep r (0: the fill): random words, walking ones, walking
// zeros, checkerboard, inverse checkerboard, other random words, their
// complement, the fill's complement.
uint64_t memory_word(uint64_t seed, uint64_t i, unsigned round) {
  // Random words: a 512-entry table of hashes, each XORed with the index
  // times the golden ratio.
  const uint64_t fill = finalise(seed + (i % 512) * kGolden) ^ (i * kGolden);
  const uint64_t second = finalise((seed ^ 0xC2B2AE3D27D4EB4Full) + (i % 512) * kGolden) ^ (i * kGolden);
  const uint64_t board = 0x5555555555555555ull;
  switch (round) {
  case 0:
    return fill;
  case 1:
    return uint64_t{1} << ((seed + i) % 64);
  case 2:
    return ~(uint64_t{1} << ((seed + i + 32) % 64));
  case 3:
    return i % 2 == 0 ? board : ~board;
  case 4:
    return i % 2 == 0 ? ~board : board;
  case 5:
    return second;
  case 6:
    return ~second;
  default:
    return ~fill;
  }
}

// Eight reading sweeps, up and down in turn; each checkpoint is the OR of the
// differences read in half a sweep, so a correct pass has only zeros.
Outcome memory_pass(uint64_t words, uint64_t seed, const Flip* flip) {
  Outcome out;
  uint64_t reads = 0;
  for (unsigned r = 1; r <= 8; ++r) {
    for (uint64_t pos = 0; pos < words; ++pos, ++reads) {
      const uint64_t i = (r % 2 == 1) ? pos : words - 1 - pos;
      const uint64_t right = memory_word(seed, i, r - 1);
      uint64_t seen = right;
      if (flip && reads == flip->op) seen ^= uint64_t{1} << flip->bit;
      if (seen != right) ++out.mismatches;
      out.checkpoints[(r - 1) * 2 + (pos >= words / 2 ? 1 : 0)] |= seen ^ right;
    }
  }
  out.digest = hash_words(out.checkpoints.data(), 16);
  return out;
}

} // namespace check_model
