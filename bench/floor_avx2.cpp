// AVX2 floor: rounds A, A, B, the cross-lane round and the integer mixing
// every 32 steps, as the library's step. Built with -mavx2 -mfma.
#include <immintrin.h>

#include "floors.h"
#include "vector/ymm_ops.h"

namespace {

using vec = __m256;
constexpr auto fma = kx::ymm::Ops::fma;
constexpr auto ld = kx::ymm::Ops::ld;
constexpr auto st = kx::ymm::Ops::st;

// Indirect: the group's four pointers are loaded from a table once per
// round, as the library's step loads them from the record.
template <bool Indirect> inline void round(vec* a, vec* const* t, int p, int q) {
  for (int g = 0; g < 16; g += 4) {
    vec* v[4];
    for (int i = 0; i < 4; ++i) v[i] = Indirect ? t[g + i] : a + g + i;
    for (int i = 0; i < 4; ++i) st(v[i], fma(ld(v[(i + p) % 4]), ld(v[i]), ld(v[(i + q) % 4])));
  }
}

template <bool Indirect> __attribute__((noinline)) void step(vec* a, vec* const* t, uint32_t counter) {
  round<Indirect>(a, t, 1, 2);
  round<Indirect>(a, t, 1, 2);
  round<Indirect>(a, t, 2, 1);
  const vec p = _mm256_permute2f128_ps(ld(&a[4]), ld(&a[12]), 0x31);
  const vec q = _mm256_permute_ps(ld(&a[9]), 0x4E);
  const vec s = _mm256_permute_ps(ld(&a[14]), 0xB1);
  const vec u = _mm256_permute2f128_ps(ld(&a[3]), ld(&a[11]), 0x20);
  st(&a[0], fma(q, p, ld(&a[2])));
  st(&a[1], fma(s, q, ld(&a[3])));
  st(&a[2], fma(u, s, ld(&a[0])));
  st(&a[3], fma(p, u, ld(&a[1])));
  if ((counter & 31) == 0) {
    const __m256i mul = _mm256_set1_epi32(1664525), inc = _mm256_set1_epi32(1013904223);
    for (int k = 0; k < 8; ++k) st(&a[k], _mm256_xor_ps(ld(&a[k]), ld(&a[k + 4])));
    for (int k = 0; k < 4; ++k)
      st(&a[k], _mm256_castsi256_ps(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_castps_si256(ld(&a[k])), mul), inc)));
  }
}

template <bool Indirect> void run(uint32_t n) {
  struct alignas(64) {
    vec a[16];
    vec* t[16];
  } s;
  for (int k = 0; k < 16; ++k) s.a[k] = _mm256_set1_ps(1.0f + 0.01f * float(k)), s.t[k] = &s.a[k];
  vec* a = s.a;
  vec* const* t = s.t;
  __asm__("" : "+r"(a), "+r"(t) : : "memory"); // nothing known about either
  for (uint32_t i = 0; i < n; ++i) step<Indirect>(a, t, i);
}

} // namespace

void floors::avx2(uint32_t n) { run<false>(n); }
void floors::avx2_indirect(uint32_t n) { run<true>(n); }
