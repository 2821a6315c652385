// avx_fma_step: compiled for AVX and FMA, entered only when the processor
// has FMA. Its periodic routines are instantiated here too, from the same
// body as avx.cpp's, so nothing of this file is reached without FMA.
#include "vector/avx_shared.h"

namespace kx::avx {
namespace {

struct AvxFma : AvxOps {
  static V madd(V a, V b, V c) { return fma(a, b, c); } // one rounding: this file alone is compiled for FMA
  static void mix(const Record& s) { vector::xor_mix<AvxFma>(s.xor_pairs); }
};

} // namespace

KX_STEP_FN void avx_fma_step(const Record& s) {
  vector::round_a<AvxFma>(s.acc);
  vector::round_a<AvxFma>(s.acc);
  vector::round_b<AvxFma>(s.acc);
  vector::periodic_work<AvxFma>(s);
}

} // namespace kx::avx
