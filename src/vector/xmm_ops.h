// Loads, stores and arithmetic on 128-bit vectors, spelled out in assembly:
// every update goes through memory (the compiler can neither merge nor keep
// a vector in a register), and the left operand is the first source, whose
// NaN wins when both are NaN (compilers swap commutative operands at will).
// For sources compiled for SSE2; internal linkage, so each includer keeps its
// own copy under its own flags.
#pragma once
#include <emmintrin.h>

namespace kx::xmm {
namespace {

inline __m128 ld(const __m128* p) {
  __m128 r;
  __asm__ volatile("movaps %1, %0" : "=x"(r) : "m"(*p));
  return r;
}
inline void st(__m128* p, __m128 v) { __asm__ volatile("movaps %1, %0" : "=m"(*p) : "x"(v)); }
inline __m128 mul(__m128 a, __m128 b) {
  __asm__("mulps %1, %0" : "+x"(a) : "x"(b));
  return a;
}
inline __m128 add(__m128 a, __m128 b) {
  __asm__("addps %1, %0" : "+x"(a) : "x"(b));
  return a;
}

} // namespace
} // namespace kx::xmm
