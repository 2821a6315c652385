// The AVX double-precision kernel: 256-bit vmulpd and vaddpd (AVX has no
// fused form). Built with -mavx.
#include <immintrin.h>

#include "fp64_kernel_body.h"

namespace {

struct Ops {
  using V = __m256d;
  static V ld(const V* p) { return _mm256_load_pd(reinterpret_cast<const double*>(p)); }
  static void st(V* p, V v) { _mm256_store_pd(reinterpret_cast<double*>(p), v); }
  static V set1(double d) { return _mm256_set1_pd(d); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V bit_xor(V a, V b) { return _mm256_xor_pd(a, b); }
};

} // namespace

void fp64_kernels::avx(uint32_t n) { run<Ops, false>(n); }
