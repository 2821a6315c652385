// The checked vector pass, written once over an operations type V and
// instantiated inside each instruction set's file (anonymous namespace), so
// every copy has internal linkage and that file's flags only.
//
// One step, lane by lane (W lanes of 32 bits; "64-bit" lanes pair them):
//   x0, x1 = fma(x, a, b)            (fused sets; otherwise as x2, x3)
//   x2, x3 = t = x * a; x = t + b    the product is a result of its own
//   x0 = rotate lanes by one          out[i] = in[(i + 1) % W]
//   x1 = swap neighbours              out[i] = in[i ^ 1]
//   u ^= u << 13; u ^= u >> 17; u ^= u << 5        32-bit lanes
//   q += bits(x2); q ^= q >> 29                    64-bit lanes
//   m = u & M; x2 ^= m                             M: the mantissa bits
//   n = q & M; h = x3 & ~M; x3 = h | n
//   store x3 to slot (s % 4); y = load slot ((s + 1) % 4); e = y & M; x1 ^= e
// Every value on the left is a result: in this order it is folded into
// digest slot (its index in the step) % 4, 64-bit lane by lane, as
// t = d ^ r; d = t + (t << 7), a bijection of d for any r, so a changed
// result always changes the slot. x * a + b with a in [0.5, 0.75) and b in
// [0.25, 0.5) maps [0.5, 4) into itself, and the bitwise updates change
// mantissas only, so every float stays normal for the whole pass.
#pragma once
#include <cstdint>

#include "check/digest.h"
#include "check/passes.h"

namespace kxstress::check {

template <class V, bool kFused, bool kInject> void vector_pass_body(VectorPass& p) {
  using F = typename V::F;
  using I = typename V::I;
  constexpr unsigned W = V::kLanes;
  constexpr uint64_t R = kFused ? kStepResultsFused : kStepResultsPlain;

  const VectorStart& s0 = *p.start;
  F x[4], a[4], b[4];
  for (int k = 0; k < 4; ++k) {
    x[k] = V::loadf(s0.x[k]);
    a[k] = V::loadf(s0.a[k]);
    b[k] = V::loadf(s0.b[k]);
  }
  I u = V::loadi(s0.u);
  I q = V::loadi(s0.q);
  I d[4];
  for (int k = 0; k < 4; ++k) d[k] = V::loadi(s0.d[k]);
  const I mant = V::set1(0x007FFFFFu);
  const F mantf = V::to_f(mant);

  uint32_t slots[4][16];
  for (auto& slot : slots) V::storef(slot, x[3]);

  // Where to flip a bit, if anywhere: step, index in the step, mask.
  uint64_t bad_step = ~uint64_t{0};
  uint64_t bad_index = ~uint64_t{0};
  F fmask{};
  I imask{};
  if constexpr (kInject) {
    if (p.fault) {
      bad_step = p.fault->op / R;
      bad_index = p.fault->op % R;
      uint32_t m[16] = {};
      const unsigned bit = p.fault->bit % (32 * W);
      m[bit / 32] = uint32_t{1} << (bit % 32);
      imask = V::loadi(m);
      fmask = V::loadf(m);
    }
  }

  uint64_t step = 0;
  auto fold = [&](uint64_t j, I r) {
    const I t = V::xor_i(d[j % 4], r);
    d[j % 4] = V::add64(t, V::template shl64<7>(t));
  };
  auto fres = [&](uint64_t j, F r) {
    if constexpr (kInject)
      if (step == bad_step && j == bad_index) r = V::xor_f(r, fmask);
    fold(j, V::to_i(r));
    return r;
  };
  auto ires = [&](uint64_t j, I r) {
    if constexpr (kInject)
      if (step == bad_step && j == bad_index) r = V::xor_i(r, imask);
    fold(j, r);
    return r;
  };

  for (unsigned c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < p.steps_per_checkpoint; ++i, ++step) {
      uint64_t j = 0;
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        if constexpr (kFused) {
          if (k < 2) {
            x[k] = fres(j++, V::fma(x[k], a[k], b[k]));
            continue;
          }
        }
        const F t = fres(j++, V::mul(x[k], a[k]));
        x[k] = fres(j++, V::add(t, b[k]));
      }
      x[0] = fres(j++, V::rot1(x[0]));
      x[1] = fres(j++, V::swap2(x[1]));
      u = ires(j++, V::xor_i(u, V::template shl32<13>(u)));
      u = ires(j++, V::xor_i(u, V::template shr32<17>(u)));
      u = ires(j++, V::xor_i(u, V::template shl32<5>(u)));
      q = ires(j++, V::add64(q, V::to_i(x[2])));
      q = ires(j++, V::xor_i(q, V::template shr64<29>(q)));
      const I m = ires(j++, V::and_i(u, mant));
      x[2] = fres(j++, V::xor_f(x[2], V::to_f(m)));
      const I n = ires(j++, V::and_i(q, mant));
      const F h = fres(j++, V::andnot_f(mantf, x[3]));
      x[3] = fres(j++, V::or_f(h, V::to_f(n)));
      V::storef(slots[step % 4], x[3]);
      const F y = fres(j++, V::loadf(slots[(step + 1) % 4]));
      const F e = fres(j++, V::and_f(y, mantf));
      x[1] = fres(j++, V::xor_f(x[1], e));
    }
    uint64_t lanes[4][8];
    for (int k = 0; k < 4; ++k) V::storei(lanes[k], d[k]);
    uint64_t flat[4 * W / 2];
    for (unsigned k = 0; k < 4; ++k)
      for (unsigned l = 0; l < W / 2; ++l) flat[k * (W / 2) + l] = lanes[k][l];
    p.checkpoints[c] = reduce(flat, 4 * W / 2);
  }
}

// The shipped form never injects; the injection build carries both.
template <class V, bool kFused> void vector_pass(VectorPass& p) {
#ifdef KXSTRESS_INJECTION
  if (p.fault) {
    vector_pass_body<V, kFused, true>(p);
    return;
  }
#endif
  vector_pass_body<V, kFused, false>(p);
}

} // namespace kxstress::check
