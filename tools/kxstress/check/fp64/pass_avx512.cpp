// The AVX-512F double-precision pass: 512-bit packed double multiply, add
// and fused multiply-add, vpermpd across the register, the scalar forms.
// Compiled for AVX-512F only, which its gate tests; the bitwise work uses
// the integer forms, vpternlogq (the double forms belong to AVX-512DQ).
//
// Built a second time with KXSTRESS_CHECK_PORTABLE over SIMDe's portable
// intrinsics, so the tests and the bench can run it without AVX-512.
#ifdef KXSTRESS_CHECK_PORTABLE
#  include "check/baseline.h"
#  define SIMDE_ENABLE_NATIVE_ALIASES
#  include <cmath>
#  include <simde/x86/avx512.h>
#  define KXSTRESS_FP64_AVX512_PASS fp64_avx512_portable_pass
#else
#  if defined(__GNUC__) && !defined(__clang__)
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#  endif
#  include <immintrin.h>
#  define KXSTRESS_FP64_AVX512_PASS fp64_avx512_pass
#endif

#include "check/fp64/pass.h"

namespace kxstress::check {
namespace {

struct Avx512Pd {
  using F = __m512d;
  using S = __m128d;
  static constexpr unsigned kLanes = 8;

  static F load(const uint64_t* p) { return _mm512_loadu_pd(p); }
  static void store(uint64_t* p, F v) { _mm512_storeu_pd(p, v); }
  static F mul(F a, F b) { return _mm512_mul_pd(a, b); }
  static F add(F a, F b) { return _mm512_add_pd(a, b); }
#ifdef KXSTRESS_CHECK_PORTABLE
  // SIMDe's portable fmadd may round twice: one rounding, lane by lane.
  static F fma(F a, F b, F c) {
    double x[8], y[8], z[8];
    _mm512_storeu_pd(x, a);
    _mm512_storeu_pd(y, b);
    _mm512_storeu_pd(z, c);
    for (int i = 0; i < 8; ++i) x[i] = std::fma(x[i], y[i], z[i]);
    return _mm512_loadu_pd(x);
  }
  static __m128d fma_s(__m128d a, __m128d b, __m128d c) {
    double x[2], y[2], z[2];
    _mm_storeu_pd(x, a);
    _mm_storeu_pd(y, b);
    _mm_storeu_pd(z, c);
    x[0] = std::fma(x[0], y[0], z[0]);
    return _mm_loadu_pd(x);
  }
#else
  static F fma(F a, F b, F c) { return _mm512_fmadd_pd(a, b, c); }
  static __m128d fma_s(__m128d a, __m128d b, __m128d c) { return _mm_mask_fmadd_sd(a, 1, b, c); } // AVX-512F form
#endif
  static F xor_f(F a, F b) {
    return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(a), _mm512_castpd_si512(b)));
  }
  // a ^ b ^ c ^ d ^ e in two vpternlogq.
  static F xor5(F a, F b, F c, F d, F e) { return xor3(a, xor3(b, c, d), e); }
  static F xor3(F a, F b, F c) {
    return _mm512_castsi512_pd(
        _mm512_ternarylogic_epi64(_mm512_castpd_si512(a), _mm512_castpd_si512(b), _mm512_castpd_si512(c), 0x96));
  }
  static F rot1(F v) { return _mm512_permutexvar_pd(_mm512_setr_epi64(1, 2, 3, 4, 5, 6, 7, 0), v); }

  static S load_s(uint64_t v) { return _mm_castsi128_pd(_mm_set_epi64x(0, static_cast<long long>(v))); }
  static S low(F v) { return _mm512_castpd512_pd128(v); }
  static S mul_s(S a, S b) { return _mm_mul_sd(a, b); }
  static S add_s(S a, S b) { return _mm_add_sd(a, b); }
  static S xor_s(S a, S b) { return _mm_xor_pd(a, b); }
  static uint64_t lane0(S v) { return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_castpd_si128(v))); }
  static S with_lane0(S v, uint64_t bits) { return _mm_move_sd(v, load_s(bits)); }
};

} // namespace

void KXSTRESS_FP64_AVX512_PASS(Fp64Pass& p) { fp64_pass<Avx512Pd, true>(p); }

} // namespace kxstress::check
