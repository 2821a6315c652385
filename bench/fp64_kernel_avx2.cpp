// The AVX2 double-precision kernel: 256-bit vfmadd..pd. Built with -mavx2
// -mfma; runs only where the processor has both.
#include <immintrin.h>

#include "fp64_kernel_body.h"

namespace {

struct Ops {
  using V = __m256d;
  static V ld(const V* p) { return _mm256_load_pd(reinterpret_cast<const double*>(p)); }
  static void st(V* p, V v) { _mm256_store_pd(reinterpret_cast<double*>(p), v); }
  static V set1(double d) { return _mm256_set1_pd(d); }
  static V fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  static V bit_xor(V a, V b) {
    return _mm256_castsi256_pd(_mm256_xor_si256(_mm256_castpd_si256(a), _mm256_castpd_si256(b)));
  }
};

} // namespace

void fp64_kernels::avx2(uint32_t n) { run<Ops, true>(n); }
