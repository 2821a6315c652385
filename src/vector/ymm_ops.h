// Loads, stores and arithmetic on 256-bit vectors, spelled out in assembly:
// every update goes through memory, and the left operand is the first
// source, whose NaN wins. For sources compiled for AVX; fma() may be called
// only from code compiled for FMA and entered where the processor has it.
// The bitwise operations use the AVX floating-point forms (vxorps, vandps,
// vorps), never AVX2 integer ones. Internal linkage, so each includer keeps
// its own copy under its own flags.
#pragma once
#include <immintrin.h>

#include <cstdint>

namespace kx::ymm {
namespace {

// The operations a kernel over 256-bit vectors is built from.
struct Ops {
  using V = __m256;
  static constexpr int kLanes = 8;

  static V ld(const V* p) {
    V r;
    __asm__ volatile("vmovaps %1, %0" : "=x"(r) : "m"(*p));
    return r;
  }
  static void st(V* p, V v) { __asm__ volatile("vmovaps %1, %0" : "=m"(*p) : "x"(v)); }
  static V add(V a, V b) {
    V r;
    __asm__("vaddps %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
  }
  static V mul(V a, V b) {
    V r;
    __asm__("vmulps %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
  }
  // a * b + c with one rounding.
  static V fma(V a, V b, V c) {
    __asm__("vfmadd213ps %3, %2, %0" : "=x"(a) : "0"(a), "x"(b), "x"(c));
    return a;
  }
  static V xor_(V a, V b) { return _mm256_xor_ps(a, b); }
  static V and_(V a, V b) { return _mm256_and_ps(a, b); }
  static V or_(V a, V b) { return _mm256_or_ps(a, b); }
  static V splat(uint32_t u) { return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(u))); }
  static __m256i bits(V v) { return _mm256_castps_si256(v); }
  static V from_bits(__m256i v) { return _mm256_castsi256_ps(v); }
};

} // namespace
} // namespace kx::ymm
