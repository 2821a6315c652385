// The peak kernels' one body over an operations type O (V, set1, mul, add,
// fma), instantiated in each instruction set's file with its flags. m < 1
// keeps every chain near its fixed point c / (1 - m): normal operands all
// along, no overflow, no denormals.
#pragma once
#include <cstdint>

#include "peaks.h"

namespace peaks {
namespace {

template <class O, bool kFused> double run(uint64_t n) {
  using V = typename O::V;
  V x[kChains];
  for (unsigned k = 0; k < kChains; ++k) x[k] = O::set1(1.0 + 0.01 * k);
  V m = O::set1(0.999), c = O::set1(0.001);
  // Opaque to the compiler: it cannot fold the chains into a closed form.
  __asm__("" : "+x"(m), "+x"(c));
  for (uint64_t i = 0; i < n; ++i)
    for (unsigned k = 0; k < kChains; ++k) {
      if constexpr (kFused)
        x[k] = O::fma(x[k], m, c);
      else
        x[k] = O::add(O::mul(x[k], m), c);
    }
  for (unsigned k = 0; k < kChains; ++k) __asm__ volatile("" : : "x"(x[k])); // every chain is used
  return double(n) * kChains * (kFused ? 1 : 2) * (sizeof(V) / sizeof(typename O::T));
}

} // namespace
} // namespace peaks
