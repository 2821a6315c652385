// Loads, stores and arithmetic on 512-bit vectors, spelled out in assembly:
// every update goes through memory, and the left operand is the first
// source, whose NaN wins. For sources compiled for AVX-512F; internal
// linkage, so each includer keeps its own copy under its own flags.
#pragma once
#include <immintrin.h>

namespace kx::zmm {
namespace {

// The memory and arithmetic operations; avx512.cpp adds the bitwise ones.
struct Arith {
  using V = __m512;
  static V ld(const V* p) {
    V r;
    __asm__ volatile("vmovaps %1, %0" : "=v"(r) : "m"(*p));
    return r;
  }
  static void st(V* p, V v) { __asm__ volatile("vmovaps %1, %0" : "=m"(*p) : "v"(v)); }
  // a * b + c with one rounding.
  static V fma(V a, V b, V c) {
    __asm__("vfmadd213ps %3, %2, %0" : "=v"(a) : "0"(a), "v"(b), "v"(c));
    return a;
  }
  static V add(V a, V b) {
    V r;
    __asm__("vaddps %2, %1, %0" : "=v"(r) : "v"(a), "v"(b));
    return r;
  }
};

} // namespace
} // namespace kx::zmm
