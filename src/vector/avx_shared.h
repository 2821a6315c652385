// Shared by the two AVX translation units, avx.cpp (AVX only) and
// avx_fma.cpp (AVX and FMA): the record both steps take, the helpers both
// compile for themselves, and the periodic routines avx.cpp provides.
// Include only from those two files.
#pragma once
#include <immintrin.h>

#include <cstdint>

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

// Every update goes through memory: spelled-out loads and stores that the
// compiler can neither merge nor keep in registers.
inline vec ld(const vec* p) {
  vec r;
  __asm__ volatile("vmovaps %1, %0" : "=x"(r) : "m"(*p));
  return r;
}
inline void st(vec* p, vec v) { __asm__ volatile("vmovaps %1, %0" : "=m"(*p) : "x"(v)); }

// a is the instruction's first source, whose NaN wins; compilers would swap
// commutative operands at will and change which NaN survives.
inline vec add(vec a, vec b) {
  vec r;
  __asm__("vaddps %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
  return r;
}

} // namespace
} // namespace kx::avx
