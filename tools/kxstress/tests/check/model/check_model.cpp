// The checked workloads, one lane at a time. A vector pass is simulated on
// arrays of 32-bit lanes; a "64-bit lane" is the pair (2i, 2i + 1), low half
// first, as x86 lays it out. Floats are rounded by the host's scalar
// arithmetic (round to nearest); the fused multiply-add is computed exactly.
#include "model/check_model.h"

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
  Vec x[8], a[4], b[4], u;
  std::array<uint64_t, 8> d[4];
  uint64_t op = 0; // results so far
  const Flip* flip;
  Operands* seen;

  uint64_t lane64(const Vec& v, unsigned i) const { return v[2 * i] | (uint64_t{v[2 * i + 1]} << 32); }

  // Every result passes here, corrupted if it is the chosen one.
  Vec result(Vec r) {
    if (flip && op == flip->op) r[flip->bit / 32] ^= uint32_t{1} << (flip->bit % 32);
    ++op;
    return r;
  }

  // Digest slot `k` takes value v: t = d ^ v, d = t * 129, per 64-bit lane.
  void fold(unsigned k, const Vec& v) {
    for (unsigned i = 0; i < lanes / 2; ++i) {
      const uint64_t t = d[k][i] ^ lane64(v, i);
      d[k][i] = t * 129u;
    }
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

  // Step s: two rounds of the eight chains, then the xorshift, then chain
  // s % 8 gets u's mantissa bits and its lanes move: fused, the halves swap;
  // otherwise neighbouring lanes swap. A round's
  // results of the eight chains are XORed together and folded, round 0 into
  // slot 0 and round 1 (after the perturbation) into slot 1. Without FMA the
  // folded value is the products' XOR, XORed lane i with lane i + W/2 of
  // the sums' XOR (W lanes).
  void step(uint64_t s) {
    constexpr uint32_t kMant = 0x007FFFFF;
    Vec last_products{};
    for (unsigned round = 0; round < 2; ++round) {
      Vec products{}, sums{};
      for (unsigned k = 0; k < 8; ++k) {
        if (fused) {
          x[k] = result(fma(x[k], a[k % 4], b[k % 4]));
        } else {
          const Vec t = result(mul(x[k], a[k % 4]));
          x[k] = result(add(t, b[k % 4]));
          for (unsigned i = 0; i < lanes; ++i) products[i] ^= t[i];
        }
        for (unsigned i = 0; i < lanes; ++i) sums[i] ^= x[k][i];
      }
      if (round == 0) {
        if (fused) {
          fold(0, sums);
        } else {
          for (unsigned i = 0; i < lanes; ++i) products[i] ^= sums[(i + lanes / 2) % lanes];
          fold(0, products);
        }
      } else {
        last_products = products;
      }
    }
    Vec r{};
    for (unsigned i = 0; i < lanes; ++i) r[i] = u[i] ^ (u[i] << 13);
    u = result(r);
    for (unsigned i = 0; i < lanes; ++i) r[i] = u[i] ^ (u[i] >> 17);
    u = result(r);
    for (unsigned i = 0; i < lanes; ++i) r[i] = u[i] ^ (u[i] << 5);
    u = result(r);
    for (unsigned i = 0; i < lanes; ++i) r[i] = u[i] & kMant;
    const Vec m = result(r);
    const unsigned j = static_cast<unsigned>(s % 8);
    for (unsigned i = 0; i < lanes; ++i) r[i] = x[j][i] ^ m[i];
    const Vec e = result(r);
    for (unsigned i = 0; i < lanes; ++i) r[i] = fused ? e[(i + lanes / 2) % lanes] : e[i ^ 1];
    x[j] = result(r);

    Vec last{};
    for (unsigned k = 0; k < 8; ++k)
      for (unsigned i = 0; i < lanes; ++i) last[i] ^= x[k][i];
    if (!fused) {
      Vec joined{};
      for (unsigned i = 0; i < lanes; ++i) joined[i] = last_products[i] ^ last[(i + lanes / 2) % lanes];
      last = joined;
    }
    fold(1, last);
  }
};

} // namespace

Outcome vector_pass(unsigned lanes, bool fused, uint64_t seed, uint64_t steps, const Flip* flip, Operands* seen) {
  Sim sim{};
  sim.lanes = lanes;
  sim.fused = fused;
  sim.flip = flip;
  sim.seen = seen;
  // The starting state, drawn in this order from splitmix64 of the seed
  // (64-bit lanes q come after u; the pass has no use for them).
  uint64_t g = seed;
  auto draw = [&] {
    g += kGolden;
    return finalise(g);
  };
  for (unsigned k = 0; k < 4; ++k)
    for (unsigned i = 0; i < lanes; ++i) sim.x[k][i] = 0x3F800000u | static_cast<uint32_t>(draw() & 0x7FFFFF);
  for (auto& v : sim.a)
    for (unsigned i = 0; i < lanes; ++i) v[i] = 0x3F000000u | static_cast<uint32_t>(draw() & 0x3FFFFF);
  for (auto& v : sim.b)
    for (unsigned i = 0; i < lanes; ++i) v[i] = 0x3E800000u | static_cast<uint32_t>(draw() & 0x7FFFFF);
  for (unsigned i = 0; i < lanes; ++i) sim.u[i] = static_cast<uint32_t>(draw()) | 1u;
  for (unsigned i = 0; i < lanes / 2; ++i) (void)draw();
  for (auto& slot_d : sim.d)
    for (unsigned i = 0; i < lanes / 2; ++i) slot_d[i] = draw();
  // Chains 4-7: chains 0-3 with u's mantissa bits flipped.
  for (unsigned k = 0; k < 4; ++k)
    for (unsigned i = 0; i < lanes; ++i) sim.x[k + 4][i] = sim.x[k][i] ^ (sim.u[i] & 0x007FFFFFu);

  Outcome out;
  uint64_t s = 0;
  for (unsigned c = 0; c < 16; ++c) {
    for (uint64_t i = 0; i < steps; ++i) sim.step(s++);
    sim.fold(0, sim.u);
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
