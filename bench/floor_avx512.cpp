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

inline void round(vec* a) {
  for (int g = 0; g < 16; g += 4)
    for (int i = 0; i < 4; ++i) st(&a[g + i], fma(ld(&a[g + (i + 1) % 4]), ld(&a[g + i]), ld(&a[g + (i + 2) % 4])));
}

__attribute__((noinline)) void step(vec* a, uint32_t counter) {
  round(a);
  round(a);
  if ((counter & 63) == 0)
    for (int k = 0; k < 8; ++k)
      st(&a[k],
         _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(ld(&a[k])), _mm512_castps_si512(ld(&a[k + 4])))));
}

} // namespace

void floors::avx512(uint32_t n) {
  alignas(64) vec a[16];
  for (int k = 0; k < 16; ++k) a[k] = _mm512_set1_ps(1.0f + 0.01f * float(k));
  for (uint32_t i = 0; i < n; ++i) step(a, i);
}
