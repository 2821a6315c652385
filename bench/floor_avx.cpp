// AVX floors: the fused (A, A, B) and the plain (A, B) step shapes. Built
// with -mavx -mfma; the fused one runs only where the processor has FMA.
#include <immintrin.h>

#include "floors.h"

namespace {

using vec = __m256;
inline vec ld(const vec* p) {
  vec r;
  __asm__ volatile("vmovaps %1, %0" : "=x"(r) : "m"(*p));
  return r;
}
inline void st(vec* p, vec v) { __asm__ volatile("vmovaps %1, %0" : "=m"(*p) : "x"(v)); }
inline vec fma(vec a, vec b, vec c) {
  __asm__("vfmadd213ps %3, %2, %0" : "=x"(a) : "0"(a), "x"(b), "x"(c));
  return a;
}
inline vec madd(vec a, vec b, vec c) {
  vec p;
  __asm__("vmulps %2, %1, %0" : "=x"(p) : "x"(a), "x"(b));
  __asm__("vaddps %2, %1, %0" : "=x"(p) : "x"(p), "x"(c));
  return p;
}

template <bool Fused>
inline vec upd(vec a, vec b, vec c) {
  if constexpr (Fused) return fma(a, b, c);
  return madd(a, b, c);
}

template <bool Fused>
inline void round(vec* a, int p, int q) {
  for (int g = 0; g < 16; g += 4)
    for (int i = 0; i < 4; ++i) st(&a[g + i], upd<Fused>(ld(&a[g + (i + p) % 4]), ld(&a[g + i]), ld(&a[g + (i + q) % 4])));
}

template <bool Fused>
__attribute__((noinline)) void step(vec* a, uint32_t counter) {
  round<Fused>(a, 1, 2);
  if (Fused) round<Fused>(a, 1, 2);
  round<Fused>(a, 2, 1);
  if ((counter & 63) == 0)
    for (int k = 0; k < 8; ++k) st(&a[k], _mm256_xor_ps(ld(&a[k]), ld(&a[k + 4])));
}

template <bool Fused>
void run(uint32_t n) {
  alignas(64) vec a[16];
  for (int k = 0; k < 16; ++k) a[k] = _mm256_set1_ps(1.0f + 0.01f * float(k));
  for (uint32_t i = 0; i < n; ++i) step<Fused>(a, i);
}

} // namespace

void floors::avx_fma(uint32_t n) { run<true>(n); }
void floors::avx_plain(uint32_t n) { run<false>(n); }
