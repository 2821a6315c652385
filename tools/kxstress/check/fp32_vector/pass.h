// The checked vector pass, written once over an operations type V and
// instantiated inside each instruction set's file (anonymous namespace), so
// every copy has internal linkage and that file's flags only.
//
// Eight independent float chains keep the multiply-add ports busy; the
// digest work runs on the logic and integer ports beside them. One step s,
// lane by lane (W lanes of 32 bits; "64-bit" lanes pair them), is two
// rounds over the chains k = 0..7, constants a[k % 4], b[k % 4]:
//   x_k = fma(x_k, a, b)               (fused sets), or
//   t_k = x_k * a; x_k = t_k + b       the product is a result of its own
// then
//   u ^= u << 13; u ^= u >> 17; u ^= u << 5        32-bit lanes
//   m = u & M                                      M: the mantissa bits
//   e = x_j ^ m; x_j = H(e) (fused), or e with neighbouring lanes swapped
//                                                  j = s % 8, one chain a step
// Each round's results, XORed across the eight chains, are folded into a
// digest slot (round 0 into slot 0, round 1 after the perturbation into
// slot 1); without FMA the folded value is P ^ H(S), P and S the XORs of
// the round's products and sums. H swaps the vector's halves: every level
// moves data across them once a round or once a step. fold(d, c) is t = d ^ c; d = t + (t << 7),
// 64-bit lane by lane: a bijection of d for any c, and of c for any d. At
// the end of each checkpoint u is folded into slot 0.
//
// Every result reaches the digest. A float result (product, sum, fused
// multiply-add) is folded in the step that makes it, in a group holding one
// result of each chain: the chains do not feed each other, so a single wrong
// result changes its group's XOR and so the slot. A flip that carries
// unchanged from a product into its sum lands half a vector away after H
// (and the lane swap of the perturbed chain cannot bring it back), so the
// two cannot cancel. The perturbed chain's last float result, m and e
// are not folded themselves: each reaches the folded x_j through bijections
// (XOR with a value that does not depend on it, a lane move). The
// xorshift steps are bijections of u, so a wrong u stays wrong up to the
// checkpoint's fold of u; nothing between can undo it. The chains contract
// (a < 1); the mantissa bits XORed into one of them every step keep them
// from settling. x * a + b with a in [0.5, 0.75) and b in [0.25, 0.5) maps
// [0.5, 4) into itself, and the XOR changes mantissas only, so every float
// stays normal for the whole pass.
#pragma once
#include <cstdint>
#include <utility>

#include "check/digest.h"
#include "check/kind_passes.h"
#include "check/seam.h"

namespace kxstress::check {

template <class V, bool kFused, bool kInject> void vector_pass_body(VectorPass& p) {
  using F = typename V::F;
  using I = typename V::I;
  constexpr unsigned W = V::kLanes;
  constexpr unsigned C = 8; // chains
  constexpr uint64_t R = kFused ? kStepResultsFused : kStepResultsPlain;

  const VectorStart& s0 = *p.start;
  F x[C], a[4], b[4];
  for (int k = 0; k < 4; ++k) {
    x[k] = V::loadf(s0.x[k]);
    a[k] = V::loadf(s0.a[k]);
    b[k] = V::loadf(s0.b[k]);
  }
  I u = V::loadi(s0.u);
  I d[4];
  for (int k = 0; k < 4; ++k) d[k] = V::loadi(s0.d[k]);
  const I mant = V::set1(0x007FFFFFu);
  // Chains 4..7 start from chains 0..3 with the mantissa bits of u flipped.
  for (int k = 0; k < 4; ++k) x[k + 4] = V::xor_f(x[k], V::to_f(V::and_i(u, mant)));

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
  auto fold = [&](unsigned slot, I c) {
    const I t = V::xor_i(d[slot], c);
    d[slot] = V::add64(t, V::template shl64<7>(t));
  };
  auto fres = [&](uint64_t j, F r) {
    if constexpr (kInject)
      if (step == bad_step && j == bad_index) r = V::xor_f(r, fmask);
    return r;
  };
  auto ires = [&](uint64_t j, I r) {
    if constexpr (kInject)
      if (step == bad_step && j == bad_index) r = V::xor_i(r, imask);
    return r;
  };

  // One step whose perturbed chain is J (the step number mod 8).
  auto one = [&]<unsigned J>() {
    uint64_t j = 0;
    F products1{};
#pragma GCC unroll 2
    for (unsigned round = 0; round < 2; ++round) {
      F products{}, sums{};
#pragma GCC unroll 8
      for (unsigned k = 0; k < C; ++k) {
        if constexpr (kFused) {
          x[k] = fres(j++, V::fma(x[k], a[k % 4], b[k % 4]));
          if (round == 0) sums = k == 0 ? x[k] : V::xor_f(sums, x[k]);
        } else {
          const F t = fres(j++, V::mul(x[k], a[k % 4]));
          products = k == 0 ? t : V::xor_f(products, t);
          if (round == 1) products1 = products;
          x[k] = fres(j++, V::add(t, b[k % 4]));
          if (round == 0) sums = k == 0 ? x[k] : V::xor_f(sums, x[k]);
        }
      }
      // Without FMA a round's sums join its products half a vector away, so
      // a flip that carries unchanged from a product into its sum cannot cancel.
      if (round == 0) fold(0, V::to_i(kFused ? sums : V::xor_f(products, V::halves(sums))));
    }
    u = ires(j++, V::xor_i(u, V::template shl32<13>(u)));
    u = ires(j++, V::xor_i(u, V::template shr32<17>(u)));
    u = ires(j++, V::xor_i(u, V::template shl32<5>(u)));
    const I m = ires(j++, V::and_i(u, mant));
    const F e = fres(j++, V::xor_f(x[J], V::to_f(m)));
    x[J] = fres(j++, kFused ? V::halves(e) : V::swap2(e));
    // The last round's results, after the perturbation.
    const F lo = V::xor_f(V::xor_f(x[0], x[1]), V::xor_f(x[2], x[3]));
    const F hi = V::xor_f(V::xor_f(x[4], x[5]), V::xor_f(x[6], x[7]));
    const F sums = V::xor_f(lo, hi);
    fold(1, V::to_i(kFused ? sums : V::xor_f(products1, V::halves(sums))));
    ++step;
  };
  auto single = [&] {
    switch (step % C) {
    case 0:
      one.template operator()<0>();
      break;
    case 1:
      one.template operator()<1>();
      break;
    case 2:
      one.template operator()<2>();
      break;
    case 3:
      one.template operator()<3>();
      break;
    case 4:
      one.template operator()<4>();
      break;
    case 5:
      one.template operator()<5>();
      break;
    case 6:
      one.template operator()<6>();
      break;
    default:
      one.template operator()<7>();
      break;
    }
  };
  auto eight = [&]<unsigned... Js>(std::integer_sequence<unsigned, Js...>) { (one.template operator()<Js>(), ...); };

  for (unsigned c = 0; c < kCheckpoints; ++c) {
    uint64_t left = p.steps_per_checkpoint;
    for (; left > 0 && step % C != 0; --left) single();
    for (; left >= C; left -= C) eight(std::make_integer_sequence<unsigned, C>{});
    for (; left > 0; --left) single();
    fold(0, u); // u changes only by bijections: a wrong u is still wrong here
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
  with_seam<vector_pass_body<V, kFused, false>, vector_pass_body<V, kFused, true>>(p);
}

} // namespace kxstress::check
