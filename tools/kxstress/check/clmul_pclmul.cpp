#include "check/baseline.h"

// The clmul check's pass: PCLMULQDQ in its four operand selections.
// Compiled with PCLMUL (and the SSE2 beneath it), which the gate tests.
//
// From the generator's start (block_pass.h): the eight digest words, then
// for each of four streams the operands a and b (two draws each, low half
// first, every 64-bit lane with its lowest bit set so that it never becomes
// zero). Each block, for each stream s in turn, the four products
//   clmul(a, b, 0x00), (0x01), (0x10), (0x11)     results s * 4 + 0..3
// (imm bit 0 picks a's half, bit 4 b's) fold into slot s; then each 64-bit
// lane of a and of b steps by xorshift: x ^= x << 13; x ^= x >> 7;
// x ^= x << 17. A result is the 128-bit product.
#include <wmmintrin.h>

#include "check/block_ops.h"

namespace kxstress::check {
namespace {

inline __m128i fold(__m128i d, __m128i r) {
  __m128i t = _mm_xor_si128(d, r);
  t = _mm_add_epi64(t, _mm_slli_epi64(t, 7));
  return _mm_xor_si128(t, _mm_srli_epi64(t, 29));
}

inline __m128i xorshift(__m128i x) {
  x = _mm_xor_si128(x, _mm_slli_epi64(x, 13));
  x = _mm_xor_si128(x, _mm_srli_epi64(x, 7));
  return _mm_xor_si128(x, _mm_slli_epi64(x, 17));
}

inline __m128i operand(Generator& g) {
  const uint64_t lo = g.next() | 1, hi = g.next() | 1;
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

template <bool kInject> void clmul_body(BlockPass& p) {
  constexpr unsigned S = kClmulStreams;
  Generator g(kClmulTag, p.seed);
  Digest dw(g);
  __m128i d[4], a[S], b[S];
  for (unsigned k = 0; k < 4; ++k) d[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&dw.w[2 * k]));
  for (unsigned s = 0; s < S; ++s) {
    a[s] = operand(g);
    b[s] = operand(g);
  }

  uint64_t bad_block = ~uint64_t{0}, bad_index = 0;
  __m128i flip = _mm_setzero_si128();
  if constexpr (kInject) {
    bad_block = p.fault->op / kClmulBlockResults;
    bad_index = p.fault->op % kClmulBlockResults;
    const unsigned bit = p.fault->bit % 128;
    alignas(16) uint64_t m[2] = {0, 0};
    m[bit / 64] = uint64_t{1} << (bit % 64);
    flip = _mm_load_si128(reinterpret_cast<const __m128i*>(m));
  }
  uint64_t block = 0;
  auto res = [&](unsigned j, __m128i v) {
    if constexpr (kInject)
      if (block == bad_block && j == bad_index) v = _mm_xor_si128(v, flip);
    return v;
  };

  for (unsigned c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < p.blocks_per_checkpoint; ++i, ++block) {
#pragma GCC unroll 4
      for (unsigned s = 0; s < S; ++s) {
        const __m128i p0 = res(4 * s + 0, _mm_clmulepi64_si128(a[s], b[s], 0x00));
        const __m128i p1 = res(4 * s + 1, _mm_clmulepi64_si128(a[s], b[s], 0x01));
        const __m128i p2 = res(4 * s + 2, _mm_clmulepi64_si128(a[s], b[s], 0x10));
        const __m128i p3 = res(4 * s + 3, _mm_clmulepi64_si128(a[s], b[s], 0x11));
        d[s] = fold(fold(fold(fold(d[s], p0), p1), p2), p3);
        a[s] = xorshift(a[s]);
        b[s] = xorshift(b[s]);
      }
    }
    for (unsigned k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(&dw.w[2 * k]), d[k]);
    p.checkpoints[c] = dw.checkpoint();
  }
}

} // namespace

void clmul_pass(BlockPass& p) {
#ifdef KXSTRESS_INJECTION
  if (p.fault) {
    clmul_body<true>(p);
    return;
  }
#endif
  clmul_body<false>(p);
}

} // namespace kxstress::check
