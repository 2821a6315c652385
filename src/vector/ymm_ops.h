// Loads, stores and arithmetic on 256-bit vectors, spelled out in assembly:
// every update goes through memory, and the left operand is the first
// source, whose NaN wins. For sources compiled for AVX; fma() may be called
// only from code compiled for FMA and entered where the processor has it.
// Internal linkage, so each includer keeps its own copy under its own flags.
#pragma once
#include <immintrin.h>

namespace kx::ymm {
namespace {

inline __m256 ld(const __m256* p) {
  __m256 r;
  __asm__ volatile("vmovaps %1, %0" : "=x"(r) : "m"(*p));
  return r;
}
inline void st(__m256* p, __m256 v) { __asm__ volatile("vmovaps %1, %0" : "=m"(*p) : "x"(v)); }
inline __m256 add(__m256 a, __m256 b) {
  __m256 r;
  __asm__("vaddps %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
  return r;
}
inline __m256 mul(__m256 a, __m256 b) {
  __m256 r;
  __asm__("vmulps %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
  return r;
}
// a * b + c with one rounding.
inline __m256 fma(__m256 a, __m256 b, __m256 c) {
  __asm__("vfmadd213ps %3, %2, %0" : "=x"(a) : "0"(a), "x"(b), "x"(c));
  return a;
}

} // namespace
} // namespace kx::ymm
