// SSE2 peak: 128-bit multiply then add. Baseline flags.
#include <emmintrin.h>

#include "peak_body.h"

namespace {

// Needs no fma member: run with kFused false discards that branch at compile time, so set1, mul
// and add are enough.
struct F32 {
  using V = __m128;
  using T = float;
  static V set1(double d) { return _mm_set1_ps(float(d)); }
  static V mul(V a, V b) { return _mm_mul_ps(a, b); }
  static V add(V a, V b) { return _mm_add_ps(a, b); }
};
struct F64 {
  using V = __m128d;
  using T = double;
  static V set1(double d) { return _mm_set1_pd(d); }
  static V mul(V a, V b) { return _mm_mul_pd(a, b); }
  static V add(V a, V b) { return _mm_add_pd(a, b); }
};

} // namespace

double peaks::sse2_f32(uint64_t n) { return run<F32, false>(n); }
// Each step counts 12 chains * 2 operations * 2 lanes = 48 results here, against 96 for the four
// float lanes.
double peaks::sse2_f64(uint64_t n) { return run<F64, false>(n); }
