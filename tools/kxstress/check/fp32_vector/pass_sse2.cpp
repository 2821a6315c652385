#include "check/baseline.h"

// The SSE2 checked pass: 128-bit vectors, multiply then add (SSE2 has no
// fused form), shufps for the lane moves, the SSE2 integer forms for the
// 32- and 64-bit lanes. Plain x86-64 flags: SSE2 is the baseline.
#include <emmintrin.h>

#include "check/fp32_vector/pass.h"

namespace kxstress::check {
namespace {

struct Sse2 {
  using F = __m128;
  using I = __m128i;
  static constexpr unsigned kLanes = 4;

  static F loadf(const void* p) { return _mm_loadu_ps(static_cast<const float*>(p)); }
  static void storef(void* p, F v) { _mm_storeu_ps(static_cast<float*>(p), v); }
  static I loadi(const void* p) { return _mm_loadu_si128(static_cast<const I*>(p)); }
  static void storei(void* p, I v) { _mm_storeu_si128(static_cast<I*>(p), v); }
  static I to_i(F v) { return _mm_castps_si128(v); }
  static F to_f(I v) { return _mm_castsi128_ps(v); }
  static I set1(uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }

  static F mul(F a, F b) { return _mm_mul_ps(a, b); }
  static F add(F a, F b) { return _mm_add_ps(a, b); }
  static F halves(F v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)); }
  static F swap2(F v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)); }
  static F xor_f(F a, F b) { return _mm_xor_ps(a, b); }
  static F and_f(F a, F b) { return _mm_and_ps(a, b); }
  static F or_f(F a, F b) { return _mm_or_ps(a, b); }
  static F andnot_f(F a, F b) { return _mm_andnot_ps(a, b); } // ~a & b

  static I xor_i(I a, I b) { return _mm_xor_si128(a, b); }
  static I and_i(I a, I b) { return _mm_and_si128(a, b); }
  static I add64(I a, I b) { return _mm_add_epi64(a, b); }
  template <int N> static I shl32(I a) { return _mm_slli_epi32(a, N); }
  template <int N> static I shr32(I a) { return _mm_srli_epi32(a, N); }
  template <int N> static I shl64(I a) { return _mm_slli_epi64(a, N); }
  template <int N> static I shr64(I a) { return _mm_srli_epi64(a, N); }
};

} // namespace

void sse2_pass(VectorPass& p) { vector_pass<Sse2, false>(p); }

} // namespace kxstress::check
