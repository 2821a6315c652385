// AVX peak: 256-bit multiply then add. Built with -mavx.
#include <immintrin.h>

#include "peak_body.h"

namespace {

// Has mul and add but no fma, so each product is rounded before the sum is rounded again.
struct F32 {
  using V = __m256;
  using T = float;
  static V set1(double d) { return _mm256_set1_ps(float(d)); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
};
struct F64 {
  using V = __m256d;
  using T = double;
  static V set1(double d) { return _mm256_set1_pd(d); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
};

} // namespace

// The false goes with types lacking fma; the AVX-512 counterparts define only fma and pass true.
double peaks::avx_f32(uint64_t n) { return run<F32, false>(n); }
double peaks::avx_f64(uint64_t n) { return run<F64, false>(n); }
