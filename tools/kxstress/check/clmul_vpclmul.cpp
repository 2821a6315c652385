// The clmul-vpclmul check's pass: VPCLMULQDQ's 256-bit form, two 128-bit
// lanes to an instruction. Compiled with VPCLMULQDQ and AVX2, which the
// gate tests.
//
// The same pass as the clmul check's (clmul_pclmul.cpp), from the same start and
// with the same digest, so both pin the same references: streams 2q and
// 2q + 1 share one 256-bit register (2q in the low half). The results are,
// for each pair q in turn, the four 256-bit products, imm 0x00, 0x01, 0x10
// and 0x11 (numbered q * 4 + 0..3).
#include <immintrin.h>

#include "check/block_ops.h"

namespace kxstress::check {
namespace {

inline __m256i fold(__m256i d, __m256i r) {
  __m256i t = _mm256_xor_si256(d, r);
  t = _mm256_add_epi64(t, _mm256_slli_epi64(t, 7));
  return _mm256_xor_si256(t, _mm256_srli_epi64(t, 29));
}

inline __m256i xorshift(__m256i x) {
  x = _mm256_xor_si256(x, _mm256_slli_epi64(x, 13));
  x = _mm256_xor_si256(x, _mm256_srli_epi64(x, 7));
  return _mm256_xor_si256(x, _mm256_slli_epi64(x, 17));
}

template <bool kInject> void vpclmul_body(BlockPass& p) {
  constexpr unsigned Q = kClmulStreams / 2;
  Generator g(kClmulTag, p.seed);
  Digest dw(g);
  __m256i d[Q], a[Q], b[Q];
  for (unsigned q = 0; q < Q; ++q) d[q] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&dw.w[4 * q]));
  for (unsigned q = 0; q < Q; ++q) {
    uint64_t w[8];
    for (uint64_t& x : w) x = g.next() | 1;
    // Stream 2q's a and b, then stream 2q + 1's.
    a[q] = _mm256_setr_epi64x(static_cast<long long>(w[0]), static_cast<long long>(w[1]), static_cast<long long>(w[4]),
                              static_cast<long long>(w[5]));
    b[q] = _mm256_setr_epi64x(static_cast<long long>(w[2]), static_cast<long long>(w[3]), static_cast<long long>(w[6]),
                              static_cast<long long>(w[7]));
  }

  uint64_t bad_block = ~uint64_t{0}, bad_index = 0;
  __m256i flip = _mm256_setzero_si256();
  if constexpr (kInject) {
    bad_block = p.fault->op / kVpclmulBlockResults;
    bad_index = p.fault->op % kVpclmulBlockResults;
    const unsigned bit = p.fault->bit % 256;
    alignas(32) uint64_t m[4] = {0, 0, 0, 0};
    m[bit / 64] = uint64_t{1} << (bit % 64);
    flip = _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
  }
  uint64_t block = 0;
  auto res = [&](unsigned j, __m256i v) {
    if constexpr (kInject)
      if (block == bad_block && j == bad_index) v = _mm256_xor_si256(v, flip);
    return v;
  };

  for (unsigned c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < p.blocks_per_checkpoint; ++i, ++block) {
#pragma GCC unroll 2
      for (unsigned q = 0; q < Q; ++q) {
        const __m256i p0 = res(4 * q + 0, _mm256_clmulepi64_epi128(a[q], b[q], 0x00));
        const __m256i p1 = res(4 * q + 1, _mm256_clmulepi64_epi128(a[q], b[q], 0x01));
        const __m256i p2 = res(4 * q + 2, _mm256_clmulepi64_epi128(a[q], b[q], 0x10));
        const __m256i p3 = res(4 * q + 3, _mm256_clmulepi64_epi128(a[q], b[q], 0x11));
        d[q] = fold(fold(fold(fold(d[q], p0), p1), p2), p3);
        a[q] = xorshift(a[q]);
        b[q] = xorshift(b[q]);
      }
    }
    for (unsigned q = 0; q < Q; ++q) _mm256_storeu_si256(reinterpret_cast<__m256i*>(&dw.w[4 * q]), d[q]);
    p.checkpoints[c] = dw.checkpoint();
  }
}

} // namespace

void clmul_vpclmul_pass(BlockPass& p) {
#ifdef KXSTRESS_INJECTION
  if (p.fault) {
    vpclmul_body<true>(p);
    return;
  }
#endif
  vpclmul_body<false>(p);
}

} // namespace kxstress::check
