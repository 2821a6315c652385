// Shared by the two AVX translation units, avx.cpp (AVX only) and
// avx_fma.cpp (AVX and FMA): the record both steps take and the operations
// both compile for themselves. Include only from those two files.
#pragma once
#include <immintrin.h>

#include <cstdint>

#include "vector/kernel_body.h"
#include "vector/ymm_ops.h"

namespace kx::avx {

// Names the vector type for the record's tables; plain data, as the record.
struct Ymm {
  using V = __m256;
};

// The record every step receives, slots in their fixed order. Plain data, so
// both files may name it.
struct Record {
  __m256* acc[16];
  uint32_t* step_counter;
  __m256* const* xor_pairs; // (acc0, acc4), (acc1, acc5), ... (acc11, acc15)
  const vector::RefreshTable<Ymm>* refresh;
};

// Defined in avx_fma.cpp; call only when the processor has FMA.
void avx_fma_step(const Record& s);

namespace {

// The AVX kernel's operations; each file adds its own madd and step.
struct AvxOps : ymm::Ops {
  static constexpr bool kResetAfterWarmup = true;
  using Record = avx::Record;
  struct Tables {
    V* xor_pairs[16];
  };

  template <class P> static void link(vector::Storage8&, P& p) {
    vector::link_xor_pairs(p.record.acc, p.own.xor_pairs);
    p.record.xor_pairs = p.own.xor_pairs;
  }
  static void init_own(vector::Storage8&) {}
  static constexpr bool kRefreshAddsGroup1 = false;
  static constexpr uint32_t kMixEvery = 64;
};

} // namespace
} // namespace kx::avx
