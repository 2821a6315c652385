// The SSE2 double-precision kernel: mulpd and addpd. Baseline flags.
#include <emmintrin.h>

#include "fp64_kernel_body.h"

namespace {

// There is no fma member: run with kFused false takes the mul-then-add branch, and if constexpr
// discards the other.
struct Ops {
  using V = __m128d;
  // Needs a 16-byte aligned address, which the alignas(64) array in run provides.
  static V ld(const V* p) { return _mm_load_pd(reinterpret_cast<const double*>(p)); }
  static void st(V* p, V v) { _mm_store_pd(reinterpret_cast<double*>(p), v); }
  static V set1(double d) { return _mm_set1_pd(d); }
  static V mul(V a, V b) { return _mm_mul_pd(a, b); }
  static V add(V a, V b) { return _mm_add_pd(a, b); }
  static V bit_xor(V a, V b) { return _mm_xor_pd(a, b); }
};

} // namespace

void fp64_kernels::sse2(uint32_t n) { run<Ops, false>(n); }
