// AVX-512 floor: two rounds A and the XOR folding every 64 steps. Built with
// -mavx512f; runs only where the processor has AVX-512F.
#include <immintrin.h>

#include "floors.h"
#include "vector/zmm_ops.h"

namespace {

using vec = __m512;
constexpr auto fma = kx::zmm::Arith::fma;
constexpr auto ld = kx::zmm::Arith::ld;
constexpr auto st = kx::zmm::Arith::st;

// Indirect: the group's four pointers are loaded from a table once per
// round, as the library's step loads them from the record.
template <bool Indirect> inline void round(vec* a, vec* const* t) {
  for (int g = 0; g < 16; g += 4) {
    vec* v[4];
    for (int i = 0; i < 4; ++i) v[i] = Indirect ? t[g + i] : a + g + i;
    for (int i = 0; i < 4; ++i) st(v[i], fma(ld(v[(i + 1) % 4]), ld(v[i]), ld(v[(i + 2) % 4])));
  }
}

template <bool Indirect> __attribute__((noinline)) void step(vec* a, vec* const* t, uint32_t counter) {
  round<Indirect>(a, t);
  round<Indirect>(a, t);
  if ((counter & 63) == 0)
    for (int k = 0; k < 8; ++k)
      st(&a[k],
         _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(ld(&a[k])), _mm512_castps_si512(ld(&a[k + 4])))));
}

template <bool Indirect> void run(uint32_t n) {
  struct alignas(64) {
    vec a[16];
    vec* t[16];
  } s;
  for (int k = 0; k < 16; ++k) s.a[k] = _mm512_set1_ps(1.0f + 0.01f * float(k)), s.t[k] = &s.a[k];
  vec* a = s.a;
  vec* const* t = s.t;
  __asm__("" : "+r"(a), "+r"(t) : : "memory"); // nothing known about either
  for (uint32_t i = 0; i < n; ++i) step<Indirect>(a, t, i);
}

} // namespace

void floors::avx512(uint32_t n) { run<false>(n); }
void floors::avx512_indirect(uint32_t n) { run<true>(n); }
