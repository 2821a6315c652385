// The AVX checked pass without FMA: multiply then add on all four
// accumulators. Compiled for AVX only; entered only behind the AVX gate.
#include "check/fp32_vector/avx_ops.h"
#include "check/fp32_vector/pass.h"

namespace kxstress::check {

void avx_pass(VectorPass& p) { vector_pass<AvxOps, false>(p); }

} // namespace kxstress::check
