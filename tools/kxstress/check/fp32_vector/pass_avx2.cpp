// The AVX2 checked pass: 256-bit float and integer lanes, fused
// multiply-add, vperm2f128 across the halves. Compiled for AVX2 and FMA, which
// the AVX2 gate tests together.
#include <immintrin.h>

#include "check/fp32_vector/pass.h"

namespace kxstress::check {
namespace {

struct Avx2 {
  using F = __m256;
  using I = __m256i;
  // Sizes the digest and the fault mask in the pass: 8 lanes give 4 * 8 / 2 = 16 words to reduce,
  // and a fault's bit number is taken modulo 256.
  static constexpr unsigned kLanes = 8;

  // Unaligned forms, because the pass also loads from and stores to plain uint32_t and uint64_t
  // arrays on its stack, which need not be 32-byte aligned.
  static F loadf(const void* p) { return _mm256_loadu_ps(static_cast<const float*>(p)); }
  static void storef(void* p, F v) { _mm256_storeu_ps(static_cast<float*>(p), v); }
  static I loadi(const void* p) { return _mm256_loadu_si256(static_cast<const I*>(p)); }
  static void storei(void* p, I v) { _mm256_storeu_si256(static_cast<I*>(p), v); }
  static I to_i(F v) { return _mm256_castps_si256(v); }
  static F to_f(I v) { return _mm256_castsi256_ps(v); }
  static I set1(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }

  static F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  // Selector 1 puts the high 128 bits in the low half and selector 0 the low bits in the high
  // half: lanes 0..7 become 4 5 6 7 0 1 2 3.
  static F halves(F v) { return _mm256_permute2f128_ps(v, v, 0x01); }
  // Works inside each 128-bit half, so lanes 0..7 become 1 0 3 2 5 4 7 6 and nothing crosses the
  // middle.
  static F swap2(F v) { return _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1)); }
  static F xor_f(F a, F b) { return _mm256_xor_ps(a, b); }
  static F and_f(F a, F b) { return _mm256_and_ps(a, b); }
  static F or_f(F a, F b) { return _mm256_or_ps(a, b); }
  static F andnot_f(F a, F b) { return _mm256_andnot_ps(a, b); } // ~a & b

  static I xor_i(I a, I b) { return _mm256_xor_si256(a, b); }
  static I and_i(I a, I b) { return _mm256_and_si256(a, b); }
  static I add64(I a, I b) { return _mm256_add_epi64(a, b); }
  template <int N> static I shl32(I a) { return _mm256_slli_epi32(a, N); }
  template <int N> static I shr32(I a) { return _mm256_srli_epi32(a, N); }
  template <int N> static I shl64(I a) { return _mm256_slli_epi64(a, N); }
  template <int N> static I shr64(I a) { return _mm256_srli_epi64(a, N); }
};

} // namespace

void avx2_pass(VectorPass& p) { vector_pass<Avx2, true>(p); }

} // namespace kxstress::check
