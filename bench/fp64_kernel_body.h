// The double-precision kernels' one body, over an operations type O (the
// vector type V, ld, st, mul, add, fma, bitwise xor), instantiated in each
// instruction set's file with that file's flags.
#pragma once
#include <cstdint>

#include "fp64_kernels.h"

namespace fp64_kernels {
namespace {

template <class O, bool kFused> inline typename O::V update(typename O::V p, typename O::V i, typename O::V q) {
  if constexpr (kFused)
    return O::fma(p, i, q);
  else
    return O::add(O::mul(p, i), q);
}

// One round: x_i = x_p * x_i + x_q in each group, p = i + pi, q = i + qi (mod 4).
template <class O, bool kFused> inline void round(typename O::V* a, int pi, int qi) {
  for (int g = 0; g < 16; g += 4) {
    typename O::V* v = a + g;
    for (int i = 0; i < 4; ++i)
      O::st(&v[i], update<O, kFused>(O::ld(&v[(i + pi) % 4]), O::ld(&v[i]), O::ld(&v[(i + qi) % 4])));
  }
}

template <class O, bool kFused> __attribute__((noinline)) void step(typename O::V* a, uint32_t counter) {
  round<O, kFused>(a, 1, 2);
  round<O, kFused>(a, 2, 1);
  static_assert(kRounds == 2);
  if ((counter & 63) == 0)
    for (int k = 0; k < 8; ++k) O::st(&a[k], O::bit_xor(O::ld(&a[k]), O::ld(&a[k + 4])));
}

template <class O, bool kFused> void run(uint32_t n) {
  alignas(64) typename O::V s[16];
  for (int k = 0; k < 16; ++k) s[k] = O::set1(1.0 + 0.01 * k);
  typename O::V* a = s;
  __asm__("" : "+r"(a) : : "memory"); // nothing known about it
  for (uint32_t i = 0; i < n; ++i) step<O, kFused>(a, i);
}

} // namespace
} // namespace fp64_kernels
