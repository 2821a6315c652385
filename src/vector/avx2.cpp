// AVX2 kernel: fused multiply-add chains, a cross-lane round and, every 32
// steps, integer XOR folding and a 32-bit LCG on the floats' bit patterns.
// Compiled for AVX2 and FMA, which its gate tests.
#include <immintrin.h>

#include "vector/frame.h"
#include "vector/kernel_hooks.h"
#include "vector/kernels.h"
#include "vector/ymm_ops.h"

namespace kx::avx2 {
namespace {

using vec = __m256;
using ivec = __m256i;

// AVX2's bitwise work uses the 256-bit integer forms.
struct Avx2 : ymm::Ops {
  static constexpr bool kResetAfterWarmup = false; // the counter runs on from 4096

  // The record every step receives, slots in their fixed order.
  struct Record {
    V* acc[16];
    V* const* cross_lane; // acc4, acc12, acc9, acc14, acc3, acc11, acc0, acc2, acc1
    uint32_t* step_counter;
    V* const* xor_pairs; // (acc0, acc4), ... (acc11, acc15)
    V* const* lcg;       // acc0, multiplier, acc1, acc2, acc3, increment
    const vector::RefreshTable<Avx2>* refresh;
  };
  struct Tables {
    V* cross_lane[9];
    V* xor_pairs[16];
    V* lcg[6];
  };

  static V madd(V a, V b, V c) { return fma(a, b, c); }
  static V xor_(V a, V b) { return from_bits(_mm256_xor_si256(bits(a), bits(b))); }
  static V and_(V a, V b) { return from_bits(_mm256_and_si256(bits(a), bits(b))); }
  static V or_(V a, V b) { return from_bits(_mm256_or_si256(bits(a), bits(b))); }

  static void link(vector::Storage8& s, vector::Pointers<Avx2>& p) {
    V* const* acc = p.record.acc;
    static const int cross[9] = {4, 12, 9, 14, 3, 11, 0, 2, 1};
    for (int i = 0; i < 9; ++i) p.own.cross_lane[i] = acc[cross[i]];
    vector::link_xor_pairs(acc, p.own.xor_pairs);
    V* const multiplier = reinterpret_cast<V*>(s.extra[0]);
    V* const increment = reinterpret_cast<V*>(s.extra[1]);
    V* const lcg[6] = {acc[0], multiplier, acc[1], acc[2], acc[3], increment};
    for (int i = 0; i < 6; ++i) p.own.lcg[i] = lcg[i];
    p.record.cross_lane = p.own.cross_lane;
    p.record.xor_pairs = p.own.xor_pairs;
    p.record.lcg = p.own.lcg;
  }
  static void init_own(vector::Storage8& s) {
    _mm256_store_si256(reinterpret_cast<ivec*>(s.extra[0]), _mm256_set1_epi32(1664525));
    _mm256_store_si256(reinterpret_cast<ivec*>(s.extra[1]), _mm256_set1_epi32(1013904223));
  }

  static KX_STEP_FN void lcg_mix(V* const* t) {
    const ivec mul = bits(ld(t[1]));
    const ivec inc = bits(ld(t[5]));
    const ivec l0 = _mm256_add_epi32(_mm256_mullo_epi32(bits(ld(t[0])), mul), inc);
    const ivec l1 = _mm256_add_epi32(_mm256_mullo_epi32(bits(ld(t[2])), mul), inc);
    const ivec l2 = _mm256_add_epi32(_mm256_mullo_epi32(bits(ld(t[3])), mul), inc);
    const ivec l3 = _mm256_add_epi32(_mm256_mullo_epi32(bits(ld(t[4])), mul), inc);
    // Within each 128-bit half: result lane j takes source lane list[j].
    st(t[0], from_bits(_mm256_xor_si256(l0, _mm256_shuffle_epi32(l1, 0x2D)))); // 1, 3, 2, 0
    st(t[2], from_bits(_mm256_xor_si256(l1, _mm256_shuffle_epi32(l2, 0x72)))); // 2, 0, 3, 1
    st(t[3], from_bits(_mm256_xor_si256(l2, _mm256_shuffle_epi32(l3, 0x87)))); // 3, 1, 0, 2
    st(t[4], from_bits(_mm256_xor_si256(l3, _mm256_srli_epi32(bits(ld(t[0])), 5))));
  }
  static constexpr uint32_t kMixEvery = 32;
  static void mix(const Record& s) {
    vector::xor_mix<Avx2>(s.xor_pairs);
    lcg_mix(s.lcg);
  }
  static constexpr bool kRefreshAddsGroup1 = false;

  static void cross_lane_round(V* const* c) {
    // c: acc4, acc12, acc9, acc14, acc3, acc11, acc0, acc2, acc1
    const V p = _mm256_permute2f128_ps(ld(c[0]), ld(c[1]), 0x31); // high halves of acc4, acc12
    const V q = _mm256_permute_ps(ld(c[2]), 0x4E);                // acc9: 2, 3, 0, 1 per half
    const V s = _mm256_permute_ps(ld(c[3]), 0xB1);                // acc14: 1, 0, 3, 2 per half
    const V u = _mm256_permute2f128_ps(ld(c[4]), ld(c[5]), 0x20); // low halves of acc3, acc11
    st(c[6], madd(q, p, ld(c[7])));                               // acc0 = Q * P + acc2
    st(c[8], madd(s, q, ld(c[4])));                               // acc1 = S * Q + acc3
    st(c[7], madd(u, s, ld(c[6])));                               // acc2 = U * S + acc0
    st(c[4], madd(p, u, ld(c[8])));                               // acc3 = P * U + acc1
  }

  static KX_STEP_FN void step(const Record& s) { // avx2_step
    vector::round_a<Avx2>(s.acc);
    vector::round_a<Avx2>(s.acc);
    vector::round_b<Avx2>(s.acc);
    cross_lane_round(s.cross_lane);
    vector::periodic_work<Avx2>(s);
  }
};

} // namespace

KX_KERNEL_ENTRY_POINTS(Avx2)

} // namespace kx::avx2
