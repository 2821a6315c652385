// 256-bit operations for the two AVX passes (with and without FMA). AVX has
// no 256-bit integer instructions, so the integer lanes live in two 128-bit
// halves, worked with the VEX forms of the SSE2 integer instructions.
// Internal linkage: each includer keeps its own copy under its own flags.
#pragma once
#include <immintrin.h>

#include <cstdint>

namespace kxstress::check {
namespace {

struct Halves {
  __m128i lo, hi;
};

struct AvxOps {
  using F = __m256;
  using I = Halves;
  static constexpr unsigned kLanes = 8;

  static F loadf(const void* p) { return _mm256_loadu_ps(static_cast<const float*>(p)); }
  static void storef(void* p, F v) { _mm256_storeu_ps(static_cast<float*>(p), v); }
  static I loadi(const void* p) {
    const __m128i* h = static_cast<const __m128i*>(p);
    return {_mm_loadu_si128(h), _mm_loadu_si128(h + 1)};
  }
  static void storei(void* p, I v) {
    __m128i* h = static_cast<__m128i*>(p);
    _mm_storeu_si128(h, v.lo);
    _mm_storeu_si128(h + 1, v.hi);
  }
  static I to_i(F v) {
    return {_mm_castps_si128(_mm256_castps256_ps128(v)), _mm_castps_si128(_mm256_extractf128_ps(v, 1))};
  }
  static F to_f(I v) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_castsi128_ps(v.lo)), _mm_castsi128_ps(v.hi), 1);
  }
  static I set1(uint32_t v) {
    const __m128i h = _mm_set1_epi32(static_cast<int>(v));
    return {h, h};
  }

  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F halves(F v) { return _mm256_permute2f128_ps(v, v, 0x01); }
  static F swap2(F v) { return _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1)); }
  static F xor_f(F a, F b) { return _mm256_xor_ps(a, b); }
  static F and_f(F a, F b) { return _mm256_and_ps(a, b); }
  static F or_f(F a, F b) { return _mm256_or_ps(a, b); }
  static F andnot_f(F a, F b) { return _mm256_andnot_ps(a, b); } // ~a & b

  static I xor_i(I a, I b) { return {_mm_xor_si128(a.lo, b.lo), _mm_xor_si128(a.hi, b.hi)}; }
  static I and_i(I a, I b) { return {_mm_and_si128(a.lo, b.lo), _mm_and_si128(a.hi, b.hi)}; }
  static I add64(I a, I b) { return {_mm_add_epi64(a.lo, b.lo), _mm_add_epi64(a.hi, b.hi)}; }
  template <int N> static I shl32(I a) { return {_mm_slli_epi32(a.lo, N), _mm_slli_epi32(a.hi, N)}; }
  template <int N> static I shr32(I a) { return {_mm_srli_epi32(a.lo, N), _mm_srli_epi32(a.hi, N)}; }
  template <int N> static I shl64(I a) { return {_mm_slli_epi64(a.lo, N), _mm_slli_epi64(a.hi, N)}; }
  template <int N> static I shr64(I a) { return {_mm_srli_epi64(a.lo, N), _mm_srli_epi64(a.hi, N)}; }
};

} // namespace
} // namespace kxstress::check
