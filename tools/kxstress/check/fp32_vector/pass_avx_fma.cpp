// The AVX checked pass with FMA: fused multiply-add on two accumulators,
// multiply then add on the other two. Compiled for AVX and FMA; entered only
// where the processor has both.
#include "check/fp32_vector/avx_ops.h"
#include "check/fp32_vector/pass.h"

namespace kxstress::check {
namespace {

struct AvxFmaOps : AvxOps {
  static F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); } // a * b + c, one rounding
};

} // namespace

void avx_fma_pass(VectorPass& p) { vector_pass<AvxFmaOps, true>(p); }

} // namespace kxstress::check
