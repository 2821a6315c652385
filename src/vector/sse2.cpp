#include "platform/baseline.h"

// SSE2 kernel: chains of separately rounded multiply-adds over sixteen
// 128-bit vectors, a 64-bit integer pass on four mixing vectors and a pass
// mixing the floats' bit patterns. Plain x86-64 flags: SSE2 is the baseline.
#include <emmintrin.h>

#include "vector/frame.h"
#include "vector/kernel_hooks.h"
#include "vector/kernels.h"
#include "vector/xmm_ops.h"

namespace kx::sse2 {
namespace {

using xmm::Ops;

using vec = Ops::V;

inline vec add64(vec a, vec b) { return Ops::from_bits(_mm_add_epi64(Ops::bits(a), Ops::bits(b))); }
template <int N> inline vec shr64(vec a) { return Ops::from_bits(_mm_srli_epi64(Ops::bits(a), N)); }
template <int N> inline vec shl64(vec a) { return Ops::from_bits(_mm_slli_epi64(Ops::bits(a), N)); }
template <int N> inline vec rotl64(vec a) {
  return Ops::from_bits(_mm_or_si128(_mm_slli_epi64(Ops::bits(a), N), _mm_srli_epi64(Ops::bits(a), 64 - N)));
}

struct Sse2 : Ops {
  static constexpr bool kResetAfterWarmup = true;

  // The record every step receives, slots in their fixed order.
  struct Record {
    V* acc[16];
    V* mix[4];
    uint32_t* step_counter;
    V* const* mix_table; // acc0, acc4, acc8, acc12, mix0..mix3
    const vector::RefreshTable<Sse2>* refresh;
  };
  struct Tables {
    V* mix_table[8];
  };

  static V madd(V a, V b, V c) { return add(mul(a, b), c); } // no FMA: the product is rounded

  static void link(vector::Storage4& s, vector::Pointers<Sse2>& p) {
    for (int k = 0; k < 4; ++k) {
      p.record.mix[k] = reinterpret_cast<V*>(s.extra[k]);
      p.own.mix_table[k] = p.record.acc[4 * k];
      p.own.mix_table[4 + k] = p.record.mix[k];
    }
    p.record.mix_table = p.own.mix_table;
  }
  static void init_own(vector::Storage4& s) {
    static const uint64_t mix_init[4] = {0x9E3779B97F4A7C15ull, 0xBF58476D1CE4E5B9ull, 0x94D049BB133111EBull,
                                         0xC4CEB9FE1A85EC53ull};
    for (int k = 0; k < 4; ++k)
      _mm_store_si128(reinterpret_cast<__m128i*>(s.extra[k]), _mm_set1_epi64x(static_cast<long long>(mix_init[k])));
  }

  static KX_STEP_FN void lane_mix(V* const* t) { // sse2_lane_mix
    const V t0 = xor_(ld(t[4]), ld(t[0]));
    const V t1 = xor_(ld(t[5]), ld(t[1]));
    const V t2 = xor_(ld(t[6]), ld(t[2]));
    const V t3 = xor_(ld(t[7]), ld(t[3]));
    st(t[0], add64(rotl64<11>(t1), t0));
    st(t[1], xor_(rotl64<17>(t2), t1));
    st(t[2], add64(shr64<7>(t3), t2));
    st(t[3], xor_(shl64<5>(t0), t3));
  }
  static constexpr uint32_t kMixEvery = 64;
  static void mix(const Record& s) { lane_mix(s.mix_table); }
  static constexpr bool kRefreshAddsGroup1 = true;

  static KX_STEP_FN void step(const Record& s) { // sse2_step
    vec* const* acc = s.acc;
    vector::round_a<Sse2>(acc); // chain pass

    vec* const m0 = s.mix[0];
    vec* const m1 = s.mix[1];
    vec* const m2 = s.mix[2];
    vec* const m3 = s.mix[3];
    st(m0, xor_(ld(m0), ld(m1))); // integer pass, 64-bit lanes
    st(m1, add64(ld(m2), ld(m1)));
    st(m2, xor_(ld(m2), ld(m3)));
    st(m3, add64(ld(m0), ld(m3)));
    st(m0, add64(shr64<13>(ld(m1)), ld(m0)));
    st(m1, xor_(shl64<17>(ld(m2)), ld(m1)));

    for (int g = 0; g < 4; ++g) { // cross pass
      vec *a = acc[4 * g], *b = acc[4 * g + 1], *c = acc[4 * g + 2], *d = acc[4 * g + 3];
      st(a, xor_(ld(b), ld(a)));
      st(b, add(ld(c), ld(b)));
      st(c, xor_(ld(d), ld(c)));
      st(d, add(ld(a), ld(d)));
    }

    vector::periodic_work<Sse2>(s);
  }
};

} // namespace

KX_KERNEL_ENTRY_POINTS(Sse2)

} // namespace kx::sse2
