/*
 * Runs n steps over sixteen float accumulators in four groups and a separate four-vector integer
 * state. Each step makes a multiply-add pass over the accumulators, advances the integer state,
 * then makes an xor-and-add pass over the accumulators. The two states meet only when the counter
 * is a multiple of 64.
 */
#include <emmintrin.h>

#include "floors.h"
#include "vector/xmm_ops.h"

namespace {

using vec = __m128;
constexpr auto add = kx::xmm::Ops::add;
constexpr auto ld = kx::xmm::Ops::ld;
constexpr auto mul = kx::xmm::Ops::mul;
constexpr auto st = kx::xmm::Ops::st;

// Adds as two 64-bit integers, so a carry out of the lower float lane of each half reaches the
// upper one.
inline vec bits_add(vec a, vec b) { return _mm_castsi128_ps(_mm_add_epi64(_mm_castps_si128(a), _mm_castps_si128(b))); }

struct alignas(64) Storage {
  vec acc[16];
  vec mix[4];
};

__attribute__((noinline)) void step(Storage& s, uint32_t counter) {
  vec* a = s.acc;
  for (int g = 0; g < 16; g += 4) {
    st(&a[g], add(mul(ld(&a[g + 1]), ld(&a[g])), ld(&a[g + 2])));
    st(&a[g + 1], add(mul(ld(&a[g + 2]), ld(&a[g + 1])), ld(&a[g + 3])));
    // a[g] was stored two lines up, so this takes its new value; reordering the four updates would
    // change the dependency chain.
    st(&a[g + 2], add(mul(ld(&a[g + 3]), ld(&a[g + 2])), ld(&a[g])));
    st(&a[g + 3], add(mul(ld(&a[g]), ld(&a[g + 3])), ld(&a[g + 1])));
  }
  vec* m = s.mix;
  st(&m[0], _mm_xor_ps(ld(&m[0]), ld(&m[1])));
  st(&m[1], bits_add(ld(&m[2]), ld(&m[1])));
  st(&m[2], _mm_xor_ps(ld(&m[2]), ld(&m[3])));
  st(&m[3], bits_add(ld(&m[0]), ld(&m[3])));
  st(&m[0], bits_add(_mm_castsi128_ps(_mm_srli_epi64(_mm_castps_si128(ld(&m[1])), 13)), ld(&m[0])));
  st(&m[1], _mm_xor_ps(_mm_castsi128_ps(_mm_slli_epi64(_mm_castps_si128(ld(&m[2])), 17)), ld(&m[1])));
  for (int g = 0; g < 16; g += 4) {
    st(&a[g], _mm_xor_ps(ld(&a[g + 1]), ld(&a[g])));
    st(&a[g + 1], add(ld(&a[g + 2]), ld(&a[g + 1])));
    st(&a[g + 2], _mm_xor_ps(ld(&a[g + 3]), ld(&a[g + 2])));
    st(&a[g + 3], add(ld(&a[g]), ld(&a[g + 3])));
  }
  // Counter 0 folds too. With k = 3, m[3] goes into a[12], the first vector of the last group.
  if ((counter & 63) == 0)
    for (int k = 0; k < 4; ++k) st(&a[4 * k], _mm_xor_ps(ld(&a[4 * k]), ld(&m[k])));
}

} // namespace

void floors::sse2(uint32_t n) {
  Storage s;
  for (int k = 0; k < 16; ++k) s.acc[k] = _mm_set1_ps(1.0f + 0.01f * float(k));
  for (int k = 0; k < 4; ++k) s.mix[k] = _mm_castsi128_ps(_mm_set1_epi64x(0x9E3779B97F4A7C15ll + k));
  for (uint32_t i = 0; i < n; ++i) step(s, i);
}
