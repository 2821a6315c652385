/*
 * Draws positive operands in a narrow exponent range, computes eight quotient or root results per
 * step and folds them into four running slots, which are reduced to a checkpoint after each of
 * sixteen rounds. The generators must be drawn before the slots, since both consume the same
 * stream.
 */
#include "sse/divide_sqrt_model.h"

#include <cmath>

#include "model/pass_model.h"

namespace check_model {
namespace {

// Exponent fields run from 119 to 134, so the value lies in [2^-8, 2^8) with the sign clear: no
// zero divisor, NaN or negative root can arise.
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
  uint32_t u[4], v[4];
  uint64_t p[2], q[2], d[4][2];
  Draws draws(seed);
  draws.generators(u), draws.generators(v), draws.generators(p), draws.generators(q);
  draws.slots(d);

  uint64_t op = 0;
  auto fold = [&](unsigned j, V128 r) {
    // The operation number runs on through the whole pass, so a flip picks out one fold.
    apply_flip(flip, op++, r.lo, r.hi);
    fold_slot(d[j % 4], r.lo, r.hi);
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
      // The scalar form changes lane 0 and passes the first operand's other lanes through.
      float s[4] = {a[0] / b[0], a[1], a[2], a[3]};
      fold(2, of_floats(s));
      float t[4] = {std::sqrt(b[0]), a[1], a[2], a[3]};
      fold(3, of_floats(t));
      fold(4, {b64(e[0] / f[0]), b64(e[1] / f[1])});
      fold(5, {b64(std::sqrt(e[0])), b64(std::sqrt(e[1]))});
      fold(6, {b64(e[0] / f[0]), b64(e[1])});
      fold(7, {b64(std::sqrt(f[0])), b64(e[1])});
    }
    out.checkpoints[c] = reduce_slots(d);
  }
  set_digest(out);
  return out;
}

} // namespace check_model
