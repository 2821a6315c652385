// Shared by the two AVX translation units, avx.cpp (AVX only) and
// avx_fma.cpp (AVX and FMA): the record both steps take, the helpers both
// compile for themselves, and the periodic routines avx.cpp provides.
// Include only from those two files.
#pragma once
#include <immintrin.h>

#include <cstdint>

#include "vector/ymm_ops.h"

namespace kx::avx {

using vec = __m256;

struct RefreshTable {
  vec* pairs[16][2]; // (row k, acc k)
  vec* const* clamp; // acc0..acc15
};

struct VectorState {
  vec* acc[16];
  uint32_t* step_counter;
  vec* const* xor_pairs; // (acc0, acc4), (acc1, acc5), ... (acc11, acc15)
  const RefreshTable* refresh;
};

// Defined in avx.cpp, AVX instructions only.
void xor_mix(vec* const* pairs);
void periodic_refresh(const RefreshTable& r);
// Defined in avx_fma.cpp; call only when the processor has FMA.
void avx_fma_step(const VectorState& s);

namespace {

using ymm::add;
using ymm::ld;
using ymm::st;

} // namespace
} // namespace kx::avx
