// What the 512-bit block passes (avx512-extended, avx512-vnni, avx512-bf16)
// share: their intrinsics (avx512_intrinsics.h), xorshift and the harness
// that draws the digest, folds each result and flips the fault's bit.
// Everything has internal linkage: each including file compiles its own copy
// with its own flags. Included first.
//
// The harness: the digest is four slots of one 512-bit register, the
// generator's first 32 draws; result j of a step folds into slot j % 4, each
// 64-bit lane as t = d ^ r; d = t + (t << 7), a narrower result
// zero-extended and a mask as its value in every 64-bit lane. A fault flips
// `bit` of result op (step op / results, place op % results), modulo the
// result's own width. Checkpoint c is reduce() of the 32 digest words after
// the c-th sixteenth of the steps.
#pragma once
#include "check/avx512_intrinsics.h"

#include <cstdint>

#include "check/block_ops.h"
#include "check/lane_ops.h"

namespace kxstress::check {
namespace {

// Every 64-bit lane steps by xorshift (13, 7, 17).
inline I xorshift(I v) { return lane_xorshift<Lanes512>(v); }

// One operand: eight draws, lowest bit set so no 64-bit lane is ever zero.
inline I operand(Generator& g) {
  alignas(64) uint64_t o[8];
  for (uint64_t& x : o) x = g.next() | 1;
  return _mm512_load_si512(o);
}

inline I widen(__m256i v) { return _mm512_inserti64x4(_mm512_setzero_si512(), v, 0); }
inline I widen(__m128i v) { return _mm512_inserti32x4(_mm512_setzero_si512(), v, 0); }

template <bool kInject> struct Block512 {
  I d[4];
  uint64_t step = 0, bad_step = ~uint64_t{0}, bad_index = 0;
  unsigned j = 0, bit = 0;

  // Draws the digest from g; `results` is the results of one step.
  Block512(Generator& g, const BlockPass& p, uint64_t results) {
    alignas(64) uint64_t w[32];
    for (uint64_t& x : w) x = g.next();
    for (unsigned k = 0; k < 4; ++k) d[k] = _mm512_load_si512(&w[8 * k]);
    if constexpr (kInject) {
      bad_step = p.fault->op / results;
      bad_index = p.fault->op % results;
      bit = p.fault->bit;
    }
  }

  bool hit() const { return kInject && step == bad_step && j == bad_index; }
  void fold(I r) {
    const I t = _mm512_xor_si512(d[j % 4], r);
    d[j % 4] = _mm512_add_epi64(t, _mm512_slli_epi64(t, 7));
    ++j;
  }
  // Bit `bit` modulo `width` set, the others clear.
  I flip(unsigned width) const {
    return one_bit(bit, width, [](const uint64_t* m) { return _mm512_load_si512(m); });
  }

  I res(I r) {
    if (hit()) r = _mm512_xor_si512(r, flip(512));
    fold(r);
    return r;
  }
  __m256i res256(__m256i r) {
    if (hit()) r = _mm256_xor_si256(r, _mm512_castsi512_si256(flip(256)));
    fold(widen(r));
    return r;
  }
  __m128i res128(__m128i r) {
    if (hit()) r = _mm_xor_si128(r, _mm512_castsi512_si128(flip(128)));
    fold(widen(r));
    return r;
  }
  // A mask of `width` bits.
  template <class M> M mask(M k, unsigned width) {
    uint64_t v = k;
    if (hit()) v ^= uint64_t{1} << (bit % width);
    fold(_mm512_set1_epi64(static_cast<long long>(v)));
    return static_cast<M>(v);
  }

  // The pass: `one_step()` blocks_per_checkpoint times per checkpoint, each
  // making its results in order through res, res256, res128 and mask.
  template <class Step> void run(BlockPass& p, Step&& one_step) {
    for (unsigned c = 0; c < kCheckpoints; ++c) {
      for (uint64_t i = 0; i < p.blocks_per_checkpoint; ++i, ++step) {
        j = 0;
        one_step();
      }
      alignas(64) uint64_t w[32];
      for (unsigned k = 0; k < 4; ++k) _mm512_store_si512(&w[8 * k], d[k]);
      p.checkpoints[c] = reduce(w, 32);
    }
  }
};

} // namespace
} // namespace kxstress::check
