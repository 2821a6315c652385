// 512-bit FMA peak. Built with -mavx512f.
#include <immintrin.h>

#include "peak_body.h"

namespace {

// Supplies fma alone, so a * b + c is rounded once, across sixteen float lanes.
struct F32 {
  using V = __m512;
  using T = float;
  static V set1(double d) { return _mm512_set1_ps(float(d)); }
  static V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
};
struct F64 {
  using V = __m512d;
  using T = double;
  // Fills eight lanes without narrowing, whereas the F32 version first rounds d to float.
  static V set1(double d) { return _mm512_set1_pd(d); }
  static V fma(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
};

} // namespace

double peaks::avx512_f32(uint64_t n) { return run<F32, true>(n); }
double peaks::avx512_f64(uint64_t n) { return run<F64, true>(n); }
