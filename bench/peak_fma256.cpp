// 256-bit FMA peak. Built with -mavx -mfma: it runs where avx-fma does,
// and avx2 is measured against it too.
#include <immintrin.h>

#include "peak_body.h"

namespace {

struct F32 {
  using V = __m256;
  using T = float;
  static V set1(double d) { return _mm256_set1_ps(float(d)); }
  static V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
};
struct F64 {
  using V = __m256d;
  using T = double;
  static V set1(double d) { return _mm256_set1_pd(d); }
  static V fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
};

} // namespace

double peaks::fma256_f32(uint64_t n) { return run<F32, true>(n); }
double peaks::fma256_f64(uint64_t n) { return run<F64, true>(n); }
