// The double-precision pass, written once over an operations type V and
// instantiated inside each instruction set's file (internal linkage, that
// file's flags only).
//
// One step (W lanes of 64 bits; M: the 52 mantissa bits), every value on
// the left a result, in this order:
//   0  p  = x0 * a0                  packed multiply
//   1  x0 = p + b0                   packed add
//   2  x1 = fma(x1, a1, b1)          fused sets (one rounding); otherwise
//      2 q = x1 * a1, 3 x1 = q + b1  and the sets' step has one scalar
//                                    result fewer (below)
//   .  m  = x0 & M;  x1 ^= m         andpd, xorpd
//   .  n  = x1 & M;  x0 ^= n
//   .  x0 = rotate lanes by one      out[i] = in[(i + 1) % W]
//   .  t  = s * as;  s = t + bs      scalar (lane 0): mulsd, addsd
//   .  s  = fma(s, as, bs)           fused sets only (vfmadd..sd)
//   .  s ^= lane 0 of x1 & M         the scalar chain fed from the vectors
// A vector result is folded into digest slot (index % 4) lane by lane as
// t = d ^ r; d = t + (t << 7); a scalar one into the scalar slot the same
// way. x * a + b maps [0.5, 4) into [0.5, 3.5), and the mantissa xors keep
// each value in its binade, so every double stays normal all pass long.
//
// Injection: Flip flips bit `bit` of result `op` (a scalar result takes bit
// % 64); ChainToZero makes every result of the x0 chain (indices 0 and 1)
// from result op on +0, as a core that computed a power as 0.
#pragma once
#include <cstdint>

#include "check/digest.h"
#include "check/fp64.h"

namespace kxstress::check {
namespace {

template <class V, bool kFused, bool kInject> void fp64_pass_body(Fp64Pass& p) {
  using F = typename V::F;
  using S = typename V::S; // a 128-bit register: the scalar chain in lane 0
  constexpr unsigned W = V::kLanes;
  constexpr uint64_t R = kFp64StepResults;

  const Fp64Start& s0 = *p.start;
  F x0 = V::load(s0.x[0]), x1 = V::load(s0.x[1]);
  const F a0 = V::load(s0.a[0]), a1 = V::load(s0.a[1]);
  const F b0 = V::load(s0.b[0]), b1 = V::load(s0.b[1]);
  S s = V::load_s(s0.s);
  const S as = V::load_s(s0.as), bs = V::load_s(s0.bs);
  typename V::D d[4];
  for (int k = 0; k < 4; ++k) d[k] = V::load_d(s0.d[k]);
  uint64_t ds = s0.ds;
  const F mant = V::set1(0x000FFFFFFFFFFFFFull);
  const S mant_s = V::load_s(0x000FFFFFFFFFFFFFull); // lane 0 only

  uint64_t bad_step = ~uint64_t{0}, bad_index = ~uint64_t{0}, zero_from = ~uint64_t{0};
  F fmask{};
  uint64_t smask = 0;
  if constexpr (kInject) {
    if (p.fault) {
      if (p.fault->signature == Signature::ChainToZero) {
        zero_from = p.fault->op;
      } else {
        bad_step = p.fault->op / R;
        bad_index = p.fault->op % R;
        uint64_t m[8] = {};
        const unsigned bit = p.fault->bit % (64 * W);
        m[bit / 64] = uint64_t{1} << (bit % 64);
        fmask = V::load(m);
        smask = uint64_t{1} << (p.fault->bit % 64);
      }
    }
  }

  uint64_t step = 0;
  auto vres = [&](uint64_t j, F r) {
    if constexpr (kInject) {
      if (step == bad_step && j == bad_index) r = V::xor_f(r, fmask);
      if (j < 2 && step * R + j >= zero_from) r = V::zero();
    }
    V::fold(d[j % 4], r);
    return r;
  };
  auto sres = [&](uint64_t j, S r) {
    uint64_t bits = V::lane0(r);
    if constexpr (kInject)
      if (step == bad_step && j == bad_index) bits ^= smask, r = V::with_lane0(r, bits);
    const uint64_t t = ds ^ bits;
    ds = t + (t << 7);
    return r;
  };

  for (unsigned c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < p.steps_per_checkpoint; ++i, ++step) {
      uint64_t j = 0;
      const F t0 = vres(j++, V::mul(x0, a0));
      x0 = vres(j++, V::add(t0, b0));
      if constexpr (kFused) {
        x1 = vres(j++, V::fma(x1, a1, b1));
      } else {
        const F t1 = vres(j++, V::mul(x1, a1));
        x1 = vres(j++, V::add(t1, b1));
      }
      const F m = vres(j++, V::and_f(x0, mant));
      x1 = vres(j++, V::xor_f(x1, m));
      const F n = vres(j++, V::and_f(x1, mant));
      x0 = vres(j++, V::xor_f(x0, n));
      x0 = vres(j++, V::rot1(x0));
      const S ts = sres(j++, V::mul_s(s, as));
      s = sres(j++, V::add_s(ts, bs));
      if constexpr (kFused) s = sres(j++, V::fma_s(s, as, bs));
      s = sres(j++, V::xor_s(s, V::and_s(V::low(x1), mant_s)));
    }
    uint64_t lanes[4][8];
    for (int k = 0; k < 4; ++k) V::store_d(lanes[k], d[k]);
    uint64_t flat[4 * W + 1];
    for (unsigned k = 0; k < 4; ++k)
      for (unsigned l = 0; l < W; ++l) flat[k * W + l] = lanes[k][l];
    flat[4 * W] = ds;
    p.checkpoints[c] = reduce(flat, 4 * W + 1);
  }
}

template <class V, bool kFused> void fp64_pass(Fp64Pass& p) {
#ifdef KXSTRESS_INJECTION
  if (p.fault) {
    fp64_pass_body<V, kFused, true>(p);
    return;
  }
#endif
  fp64_pass_body<V, kFused, false>(p);
}

} // namespace
} // namespace kxstress::check
