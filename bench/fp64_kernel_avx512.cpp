// The AVX-512 double-precision kernel: 512-bit vfmadd..pd. Built with
// -mavx512f; runs only where the processor has AVX-512F.
#include <immintrin.h>

#include "fp64_kernel_body.h"

namespace {

struct Ops {
  using V = __m512d;
  static V ld(const V* p) { return _mm512_load_pd(p); }
  static void st(V* p, V v) { _mm512_store_pd(p, v); }
  static V set1(double d) { return _mm512_set1_pd(d); }
  static V fma(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
  static V bit_xor(V a, V b) {
    return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(a), _mm512_castpd_si512(b)));
  }
};

} // namespace

void fp64_kernels::avx512(uint32_t n) { run<Ops, true>(n); }
