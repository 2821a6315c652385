// AVX floors: the fused (A, A, B) and the plain (A, B) step shapes. Built
// with -mavx -mfma; the fused one runs only where the processor has FMA.
#include <immintrin.h>

#include "floors.h"
#include "vector/ymm_ops.h"

namespace {

using vec = __m256;
constexpr auto fma = kx::ymm::Ops::fma;
constexpr auto ld = kx::ymm::Ops::ld;
constexpr auto st = kx::ymm::Ops::st;
inline vec madd(vec a, vec b, vec c) { return kx::ymm::Ops::add(kx::ymm::Ops::mul(a, b), c); }

template <bool Fused> inline vec upd(vec a, vec b, vec c) {
  if constexpr (Fused) return fma(a, b, c);
  return madd(a, b, c);
}

// Indirect: the group's four pointers are loaded from a table once per
// round, as the library's steps load them from the record.
template <bool Fused, bool Indirect> inline void round(vec* a, vec* const* t, int p, int q) {
  for (int g = 0; g < 16; g += 4) {
    vec* v[4];
    for (int i = 0; i < 4; ++i) v[i] = Indirect ? t[g + i] : a + g + i;
    for (int i = 0; i < 4; ++i) st(v[i], upd<Fused>(ld(v[(i + p) % 4]), ld(v[i]), ld(v[(i + q) % 4])));
  }
}

template <bool Fused, bool Indirect> __attribute__((noinline)) void step(vec* a, vec* const* t, uint32_t counter) {
  round<Fused, Indirect>(a, t, 1, 2);
  if (Fused) round<Fused, Indirect>(a, t, 1, 2);
  round<Fused, Indirect>(a, t, 2, 1);
  if ((counter & 63) == 0)
    for (int k = 0; k < 8; ++k) st(&a[k], _mm256_xor_ps(ld(&a[k]), ld(&a[k + 4])));
}

template <bool Fused, bool Indirect> void run(uint32_t n) {
  struct alignas(64) {
    vec a[16];
    vec* t[16];
  } s;
  for (int k = 0; k < 16; ++k) s.a[k] = _mm256_set1_ps(1.0f + 0.01f * float(k)), s.t[k] = &s.a[k];
  vec* a = s.a;
  vec* const* t = s.t;
  __asm__("" : "+r"(a), "+r"(t) : : "memory"); // nothing known about either
  for (uint32_t i = 0; i < n; ++i) step<Fused, Indirect>(a, t, i);
}

} // namespace

void floors::avx_fma(uint32_t n) { run<true, false>(n); }
void floors::avx_plain(uint32_t n) { run<false, false>(n); }
void floors::avx_fma_indirect(uint32_t n) { run<true, true>(n); }
void floors::avx_plain_indirect(uint32_t n) { run<false, true>(n); }
