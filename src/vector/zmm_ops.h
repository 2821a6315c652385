// Loads, stores and arithmetic on 512-bit vectors, spelled out in assembly:
// every update goes through memory, and the left operand is the first
// source, whose NaN wins. For sources compiled for AVX-512F; internal
// linkage, so each includer keeps its own copy under its own flags.
#pragma once
#include <immintrin.h>

namespace kx::zmm {
namespace {

inline __m512 ld(const __m512* p) {
  __m512 r;
  __asm__ volatile("vmovaps %1, %0" : "=v"(r) : "m"(*p));
  return r;
}
inline void st(__m512* p, __m512 v) { __asm__ volatile("vmovaps %1, %0" : "=m"(*p) : "v"(v)); }
// a * b + c with one rounding.
inline __m512 fma(__m512 a, __m512 b, __m512 c) {
  __asm__("vfmadd213ps %3, %2, %0" : "=v"(a) : "0"(a), "v"(b), "v"(c));
  return a;
}
inline __m512 add(__m512 a, __m512 b) {
  __m512 r;
  __asm__("vaddps %2, %1, %0" : "=v"(r) : "v"(a), "v"(b));
  return r;
}

} // namespace
} // namespace kx::zmm
