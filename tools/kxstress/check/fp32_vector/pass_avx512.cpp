// The AVX-512F checked pass: 512-bit float and integer lanes, fused
// multiply-add, vshufi32x4 across the halves. Compiled for AVX-512F
// only, which its gate tests; the bitwise work uses the integer forms
// (the float forms belong to AVX-512DQ).
//
// Built a second time with KXSTRESS_CHECK_PORTABLE over SIMDe's portable
// intrinsics, so the tests can run the pass on processors without AVX-512.
#ifdef KXSTRESS_CHECK_PORTABLE
#  include "check/baseline.h"
#  define SIMDE_ENABLE_NATIVE_ALIASES
#  include <simde/x86/avx512.h>
#  define KXSTRESS_AVX512_PASS avx512_portable_pass
#else
// GCC 12's AVX-512 intrinsics pass _mm512_undefined_* as the unused merge
// source, which -Wmaybe-uninitialized (or, where the call is inlined into a
// lambda, -Wuninitialized) reports inside the header.
#  if defined(__GNUC__) && !defined(__clang__)
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#    pragma GCC diagnostic ignored "-Wuninitialized"
#  endif
#  include <immintrin.h>
#  define KXSTRESS_AVX512_PASS avx512_pass
#endif

#include "check/fp32_vector/pass.h"

namespace kxstress::check {
namespace {

#ifdef KXSTRESS_CHECK_PORTABLE
// a * b + c with one rounding (SIMDe's portable fmadd rounds twice). The
// product of two floats is exact in double; the sum, rounded to odd, keeps
// the final rounding to float correct. Operands here are finite.
inline float fused(float a, float b, float c) {
  const double p = static_cast<double>(a) * b, cd = c;
  double s = p + cd;
  const double bb = s - p, e = (p - (s - bb)) + (cd - bb);
  uint64_t bits;
  __builtin_memcpy(&bits, &s, 8);
  if (e != 0 && (bits & 1) == 0) bits += ((e > 0) == (s > 0)) ? 1 : ~uint64_t{0};
  __builtin_memcpy(&s, &bits, 8);
  return static_cast<float>(s);
}
#endif

struct Avx512 {
  using F = __m512;
  using I = __m512i;
  static constexpr unsigned kLanes = 16;

  static F loadf(const void* p) { return _mm512_loadu_ps(p); }
  static void storef(void* p, F v) { _mm512_storeu_ps(p, v); }
  static I loadi(const void* p) { return _mm512_loadu_si512(p); }
  static void storei(void* p, I v) { _mm512_storeu_si512(p, v); }
  static I to_i(F v) { return _mm512_castps_si512(v); }
  static F to_f(I v) { return _mm512_castsi512_ps(v); }
  static I set1(uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }

#ifdef KXSTRESS_CHECK_PORTABLE
  static F fma(F a, F b, F c) {
    float x[16], y[16], z[16];
    _mm512_storeu_ps(x, a);
    _mm512_storeu_ps(y, b);
    _mm512_storeu_ps(z, c);
    for (int i = 0; i < 16; ++i) x[i] = fused(x[i], y[i], z[i]);
    return _mm512_loadu_ps(x);
  }
#else
  static F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
#endif
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F add(F a, F b) { return _mm512_add_ps(a, b); }
  static F halves(F v) { return to_f(_mm512_shuffle_i32x4(to_i(v), to_i(v), _MM_SHUFFLE(1, 0, 3, 2))); }
  static F swap2(F v) { return _mm512_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)); }
  static F xor_f(F a, F b) { return to_f(_mm512_xor_si512(to_i(a), to_i(b))); }
  static F and_f(F a, F b) { return to_f(_mm512_and_si512(to_i(a), to_i(b))); }
  static F or_f(F a, F b) { return to_f(_mm512_or_si512(to_i(a), to_i(b))); }
  static F andnot_f(F a, F b) { return to_f(_mm512_andnot_si512(to_i(a), to_i(b))); } // ~a & b

  static I xor_i(I a, I b) { return _mm512_xor_si512(a, b); }
  static I and_i(I a, I b) { return _mm512_and_si512(a, b); }
  static I add64(I a, I b) { return _mm512_add_epi64(a, b); }
  template <int N> static I shl32(I a) { return _mm512_slli_epi32(a, N); }
  template <int N> static I shr32(I a) { return _mm512_srli_epi32(a, N); }
  template <int N> static I shl64(I a) { return _mm512_slli_epi64(a, N); }
  template <int N> static I shr64(I a) { return _mm512_srli_epi64(a, N); }
};

} // namespace

void KXSTRESS_AVX512_PASS(VectorPass& p) { vector_pass<Avx512, true>(p); }

} // namespace kxstress::check
