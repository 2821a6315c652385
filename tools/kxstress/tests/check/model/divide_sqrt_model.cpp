/*
 * Computes float and double quotients and square roots with the host's arithmetic and reduces them
 * to sixteen checkpoints and a digest. Draws from the seed fill the operand generators and the
 * digest rows; each step then advances the generators, shapes their words into operands and folds
 * eight 128-bit results. Generators and rows carry over between checkpoints, so an altered result
 * stays in the rows that later checkpoints hash.
 */
#include "divide_sqrt_model.h"

#include <cmath>
#include <cstring>

namespace check_model {
namespace {

uint64_t finalise(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

float f32(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
uint32_t b32(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
double f64(uint64_t u) {
  double f;
  std::memcpy(&f, &u, 8);
  return f;
}
uint64_t b64(double f) {
  uint64_t u;
  std::memcpy(&u, &f, 8);
  return u;
}

uint32_t next32(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  return x ^ (x << 5);
}
uint64_t next64(uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  return x ^ (x << 17);
}
// Keeps the mantissa, clears the sign and maps four bits to exponents 119 to 134, so values lie in
// [2^-8, 2^8): no zero divisor, no negative root. Word 0 gives 0x3B800000, which is 2^-8.
uint32_t float_word(uint32_t w) { return (w & 0x007FFFFF) | ((((w >> 23) & 15) + 127 - 8) << 23); }
uint64_t double_word(uint64_t w) { return (w & 0x000FFFFFFFFFFFFFull) | ((((w >> 52) & 15) + 1023 - 8) << 52); }

struct V128 {
  uint64_t lo, hi;
};
V128 of_floats(const float* f) {
  return {b32(f[0]) | (uint64_t{b32(f[1])} << 32), b32(f[2]) | (uint64_t{b32(f[3])} << 32)};
}

} // namespace

Outcome divide_sqrt_pass(uint64_t seed, uint64_t steps, const Flip* flip) {
  uint64_t state = seed;
  auto next = [&] { return finalise(state += 0x9E3779B97F4A7C15ull); };
  uint32_t u[4], v[4];
  uint64_t p[2], q[2], d[4][2];
  // Xorshift maps zero to zero forever, hence the forced low bit. The draw order fixes the digest.
  for (auto& w : u) w = static_cast<uint32_t>(next()) | 1;
  for (auto& w : v) w = static_cast<uint32_t>(next()) | 1;
  for (auto& w : p) w = next() | 1;
  for (auto& w : q) w = next() | 1;
  for (auto& row : d)
    for (auto& w : row) w = next();

  uint64_t op = 0;
  auto fold = [&](unsigned j, V128 r) {
    // op counts folds, eight per step, so op 8 is the second step's first quotient; bit 70 is bit
    // 6 of hi.
    if (flip && flip->op == op) (flip->bit / 64 % 2 ? r.hi : r.lo) ^= uint64_t{1} << (flip->bit % 64);
    // Results j and j + 4 share a row.
    uint64_t* s = d[j % 4];
    uint64_t t = s[0] ^ r.lo;
    s[0] = t + (t << 7);
    t = s[1] ^ r.hi;
    s[1] = t + (t << 7);
    ++op;
  };
  Outcome out;
  for (unsigned c = 0; c < 16; ++c) {
    for (uint64_t i = 0; i < steps; ++i) {
      float a[4], b[4], r[4];
      for (int l = 0; l < 4; ++l) {
        u[l] = next32(u[l]), v[l] = next32(v[l]);
        a[l] = f32(float_word(u[l])), b[l] = f32(float_word(v[l]));
      }
      double e[2], f[2];
      for (int l = 0; l < 2; ++l) {
        p[l] = next64(p[l]), q[l] = next64(q[l]);
        e[l] = f64(double_word(p[l])), f[l] = f64(double_word(q[l]));
      }
      for (int l = 0; l < 4; ++l) r[l] = a[l] / b[l];
      fold(0, of_floats(r));
      for (int l = 0; l < 4; ++l) r[l] = std::sqrt(a[l]);
      fold(1, of_floats(r));
      // Only lane 0 is divided; the upper lanes pass a through.
      float s[4] = {a[0] / b[0], a[1], a[2], a[3]};
      fold(2, of_floats(s));
      float t[4] = {std::sqrt(b[0]), a[1], a[2], a[3]};
      fold(3, of_floats(t));
      fold(4, {b64(e[0] / f[0]), b64(e[1] / f[1])});
      fold(5, {b64(std::sqrt(e[0])), b64(std::sqrt(e[1]))});
      fold(6, {b64(e[0] / f[0]), b64(e[1])});
      fold(7, {b64(std::sqrt(f[0])), b64(e[1])});
    }
    uint64_t h = 0x243F6A8885A308D3ull ^ 8u;
    for (auto& row : d)
      for (uint64_t w : row) h = finalise(h ^ w);
    out.checkpoints[c] = h;
  }
  uint64_t h = 0x243F6A8885A308D3ull ^ 16u;
  for (unsigned k = 0; k < 16; ++k) h = finalise(h ^ out.checkpoints[k]);
  out.digest = h;
  return out;
}

} // namespace check_model
