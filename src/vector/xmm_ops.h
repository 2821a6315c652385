// Loads, stores and arithmetic on 128-bit vectors, spelled out in assembly:
// every update goes through memory (the compiler can neither merge nor keep
// a vector in a register), and the left operand is the first source, whose
// NaN wins when both are NaN (compilers swap commutative operands at will).
// For sources compiled for SSE2; internal linkage, so each includer keeps its
// own copy under its own flags.
#pragma once
#include <emmintrin.h>

#include <cstdint>

namespace kx::xmm {
namespace {

// The operations a kernel over 128-bit vectors is built from.
struct Ops {
  using V = __m128;
  static constexpr int kLanes = 4;

  static V ld(const V* p) {
    V r;
    __asm__ volatile("movaps %1, %0" : "=x"(r) : "m"(*p));
    return r;
  }
  static void st(V* p, V v) { __asm__ volatile("movaps %1, %0" : "=m"(*p) : "x"(v)); }
  static V mul(V a, V b) {
    __asm__("mulps %1, %0" : "+x"(a) : "x"(b));
    return a;
  }
  static V add(V a, V b) {
    __asm__("addps %1, %0" : "+x"(a) : "x"(b));
    return a;
  }
  static V xor_(V a, V b) { return _mm_xor_ps(a, b); }
  static V and_(V a, V b) { return _mm_and_ps(a, b); }
  static V or_(V a, V b) { return _mm_or_ps(a, b); }
  static V splat(uint32_t u) { return _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(u))); }
  static __m128i bits(V v) { return _mm_castps_si128(v); }
  static V from_bits(__m128i v) { return _mm_castsi128_ps(v); }
};

} // namespace
} // namespace kx::xmm
