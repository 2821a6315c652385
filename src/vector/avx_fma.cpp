// avx_fma_step: compiled for AVX and FMA, entered only when the processor
// has FMA. Nothing else lives here.
#include "vector/avx_shared.h"
#include "vector/step_attributes.h"

namespace kx::avx {
namespace {

using ymm::fma; // a * b + c, one rounding: this file alone is compiled for FMA

inline void round_a(vec* const* acc) {
  for (int g = 0; g < 4; ++g) {
    vec* const v[4] = {acc[4 * g], acc[4 * g + 1], acc[4 * g + 2], acc[4 * g + 3]}; // once per group and round
    st(v[0], fma(ld(v[1]), ld(v[0]), ld(v[2])));
    st(v[1], fma(ld(v[2]), ld(v[1]), ld(v[3])));
    st(v[2], fma(ld(v[3]), ld(v[2]), ld(v[0])));
    st(v[3], fma(ld(v[0]), ld(v[3]), ld(v[1])));
  }
}

inline void round_b(vec* const* acc) {
  for (int g = 0; g < 4; ++g) {
    vec* const v[4] = {acc[4 * g], acc[4 * g + 1], acc[4 * g + 2], acc[4 * g + 3]}; // once per group and round
    st(v[0], fma(ld(v[2]), ld(v[0]), ld(v[1])));
    st(v[1], fma(ld(v[3]), ld(v[1]), ld(v[2])));
    st(v[2], fma(ld(v[0]), ld(v[2]), ld(v[3])));
    st(v[3], fma(ld(v[1]), ld(v[3]), ld(v[0])));
  }
}

} // namespace

KX_STEP_FN void avx_fma_step(const VectorState& s) {
  vec* const* acc = s.acc;
  round_a(acc);
  round_a(acc);
  round_b(acc);
  uint32_t* const counter = s.step_counter;
  if ((*counter & 63) == 0) xor_mix(s.xor_pairs);
  const uint32_t next = *counter + 1;
  *counter = next;
  if ((next & 0x3FFF) == 0) periodic_refresh(*s.refresh);
}

} // namespace kx::avx
