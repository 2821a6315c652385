// The double-precision pass, written once over an operations type V and
// instantiated inside each instruction set's file (internal linkage, that
// file's flags only).
//
// State (W lanes of 64 bits, G = kFp64Groups groups): in each group a word
// H in [2, 4) and a word L in [0.125, 2); the scalar chain's words sh in
// [2, 4) and sl in [0.5, 2) (lane 0 of a 128-bit register). One step is
// kFp64Rounds rounds and then the scalar chain. One round, for each group g
// in order (its results at 12g..12g+11), every value on the left a result:
//   0  p0 = H * mul0    (fused sets: fma(H, fmul, fadd), one rounding)
//   1  p1 = H * mul1
//   2  p2 = H * mul2
//   3  p3 = H * mul3
//   4  e0 = p0 + off0   (exact, below)
//   .  ...
//   7  e3 = p3 + off3
//      L ^= e0 ^ e1 ^ e2 ^ e3
//   8  r0 = L + add0
//   .  ...
//  11  r3 = L + add3
//      H ^= r0 ^ r1 ^ r2 ^ r3
// then 12G: group k's H (in round k, from 0) rotated by one lane,
// out[i] = in[(i + 1) % W]. The scalar chain, after the rounds:
//   0  t0 = sh * sm0    (fused sets: vfmadd..sd, fma(sh, sf, sc))
//   1  t1 = sh * sm1
//      sl ^= t0 ^ t1
//   2  u  = sl + sa
//      sh ^= u ^ lane 0 of group 0's H
// A checkpoint is reduce() of the state: every group's H then L lane by
// lane, group by group, then sh and sl.
//
// Why the offset sums: the xors are not arithmetic, and with one xor per
// result the sets without FMA spend half their operations on them. Adding
// an offset to a product is an arithmetic result that never rounds, so it
// carries the product's error whole, and one xor then takes two results.
//
// Ranges: a product of [2, 4) by [0.25, 0.5) and a fused one by
// [0.125, 0.25) plus [0.25, 0.5) lie in [0.5, 2). An offset is a multiple
// of 2^-52 in [-0.375, -0.25), so a product plus its offset is a multiple
// of the product's own ulp (2^-53 or 2^-52) below its binade's top, hence
// exact, and lies in [0.125, 2). A sum of [0.125, 2) and [1.875, 2) lies
// in [2, 4). Values of [2, 4) share their sign and exponent, so the xor of
// four has none and leaves a word of [2, 4) in it; values of [0.125, 2)
// share their sign and all but the exponent's two lowest bits, so the xor
// of four keeps a word of [0.125, 2) in it. So every word and every result
// stays a positive normal double all pass long.
//
// No result is folded where it is made, yet none can wash out: each update
// xors a function of other words into one word, and the rotation permutes
// lanes, so a step is a bijection of the state. A wrong result changes the
// word it is xored into (the other three come from correct words): a wrong
// offset sum or sum by exactly its error; a wrong product p' makes its
// offset sum p' + off exact and so different where p' keeps p's sign and
// exponent, and where it does not, p' is at least p / 2 away while the sum
// rounds by at most 2^-53 near it. From then on the state differs at every
// later point, in particular at the checkpoint's end, where all of it is
// folded; the checkpoints before are untouched.
//
// Injection: Flip flips bit `bit` of result `op` (a scalar result takes bit
// % 64); ChainToZero makes every result of the scalar chain (t0, t1, u) from
// result op on +0, as a core whose scalar unit computed 0. The chain's
// results end every step, so one at or after any op exists, and the first
// zeroed u (in op's step) changes sh: u is never 0.
#pragma once
#include <cstdint>

#include "check/digest.h"
#include "check/fp64/fp64.h"
#include "check/seam.h"

namespace kxstress::check {
namespace {

// w ^ r0 ^ r1 ^ r2 ^ r3: the set's own form where it has one (vpternlogq),
// else a tree of xors, the four results first.
template <class V>
typename V::F xor_in(typename V::F w, typename V::F r0, typename V::F r1, typename V::F r2, typename V::F r3) {
  if constexpr (requires { V::xor5(w, r0, r1, r2, r3); })
    return V::xor5(w, r0, r1, r2, r3);
  else
    return V::xor_f(w, V::xor_f(V::xor_f(r0, r1), V::xor_f(r2, r3)));
}

template <class V, bool kFused, bool kInject> void fp64_pass_body(Fp64Pass& p) {
  using F = typename V::F;
  using S = typename V::S; // a 128-bit register: the scalar chain in lane 0
  constexpr unsigned W = V::kLanes, G = kFp64Groups;
  constexpr uint64_t R = kFp64StepResults, RR = kFp64RoundResults;
  static_assert(G >= kFp64Rounds, "round k rotates group k");

  const Fp64Start& s0 = *p.start;
  F h[G], l[G];
  for (unsigned g = 0; g < G; ++g) h[g] = V::load(s0.hi[g]), l[g] = V::load(s0.lo[g]);
  const F m0 = V::load(s0.mul[0]), m1 = V::load(s0.mul[1]), m2 = V::load(s0.mul[2]), m3 = V::load(s0.mul[3]);
  const F fm = V::load(s0.fmul), fa = V::load(s0.fadd);
  const F o0 = V::load(s0.offset[0]), o1 = V::load(s0.offset[1]), o2 = V::load(s0.offset[2]),
          o3 = V::load(s0.offset[3]);
  const F a0 = V::load(s0.add[0]), a1 = V::load(s0.add[1]), a2 = V::load(s0.add[2]), a3 = V::load(s0.add[3]);
  S sh = V::load_s(s0.sh), sl = V::load_s(s0.sl);
  const S sm0 = V::load_s(s0.sm[0]), sm1 = V::load_s(s0.sm[1]), sf = V::load_s(s0.sf), sc = V::load_s(s0.sc);
  const S sa = V::load_s(s0.sa);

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
        fmask = one_bit(p.fault->bit, 64 * W, V::load);
        smask = uint64_t{1} << (p.fault->bit % 64);
      }
    }
  }

  uint64_t step = 0;
  // A result: in the injection build, corrupted where the fault says.
  auto vres = [&](uint64_t j, F r) {
    if constexpr (kInject) {
      if (step == bad_step && j == bad_index) r = V::xor_f(r, fmask);
    }
    return r;
  };
  auto sres = [&](uint64_t j, S r) {
    if constexpr (kInject) {
      if (step == bad_step && j == bad_index) r = V::with_lane0(r, V::lane0(r) ^ smask);
      if (step * R + j >= zero_from) r = V::with_lane0(r, 0);
    }
    return r;
  };

  for (unsigned c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < p.steps_per_checkpoint; ++i, ++step) {
      // Unrolled whole, so that every word stays in its register.
#pragma GCC unroll 8
      for (unsigned q = 0; q < kFp64Rounds; ++q) {
#pragma GCC unroll 16
        for (unsigned g = 0; g < G; ++g) {
          const uint64_t j = q * RR + kFp64GroupResults * g;
          F r0;
          if constexpr (kFused)
            r0 = vres(j, V::fma(h[g], fm, fa));
          else
            r0 = vres(j, V::mul(h[g], m0));
          const F r1 = vres(j + 1, V::mul(h[g], m1));
          const F r2 = vres(j + 2, V::mul(h[g], m2));
          const F r3 = vres(j + 3, V::mul(h[g], m3));
          const F e0 = vres(j + 4, V::add(r0, o0));
          const F e1 = vres(j + 5, V::add(r1, o1));
          const F e2 = vres(j + 6, V::add(r2, o2));
          const F e3 = vres(j + 7, V::add(r3, o3));
          l[g] = xor_in<V>(l[g], e0, e1, e2, e3);
          const F r4 = vres(j + 8, V::add(l[g], a0));
          const F r5 = vres(j + 9, V::add(l[g], a1));
          const F r6 = vres(j + 10, V::add(l[g], a2));
          const F r7 = vres(j + 11, V::add(l[g], a3));
          h[g] = xor_in<V>(h[g], r4, r5, r6, r7);
        }
        h[q] = vres(q * RR + kFp64GroupResults * G, V::rot1(h[q]));
      }
      constexpr uint64_t js = kFp64Rounds * RR;
      S t0;
      if constexpr (kFused)
        t0 = sres(js, V::fma_s(sh, sf, sc));
      else
        t0 = sres(js, V::mul_s(sh, sm0));
      const S t1 = sres(js + 1, V::mul_s(sh, sm1));
      sl = V::xor_s(sl, V::xor_s(t0, t1));
      const S u = sres(js + 2, V::add_s(sl, sa));
      sh = V::xor_s(sh, V::xor_s(u, V::low(h[0])));
    }
    uint64_t flat[2 * G * W + 2];
    unsigned n = 0;
    for (unsigned g = 0; g < G; ++g) {
      uint64_t lanes[2][8];
      V::store(lanes[0], h[g]);
      V::store(lanes[1], l[g]);
      for (unsigned w = 0; w < 2; ++w)
        for (unsigned k = 0; k < W; ++k) flat[n++] = lanes[w][k];
    }
    flat[n++] = V::lane0(sh);
    flat[n++] = V::lane0(sl);
    p.checkpoints[c] = reduce(flat, n);
  }
}

template <class V, bool kFused> void fp64_pass(Fp64Pass& p) {
  with_seam<fp64_pass_body<V, kFused, false>, fp64_pass_body<V, kFused, true>>(p);
}

} // namespace
} // namespace kxstress::check
