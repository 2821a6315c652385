// The aes-vaes check's pass: VAES's 256-bit rounds, two blocks to an
// instruction. Compiled with VAES, AES and AVX2, which the gate tests.
//
// The same pass as the aes check's (aes_ni.cpp), from the same start and
// with the same digest, so both pin the same references: streams 2q and
// 2q + 1 share one 256-bit register (2q in the low half). Key expansion and
// inverse mix columns stay 128-bit (VAES has no wider form of them) and are
// not among this check's results, which the aes check counts; the results
// here are, for each pair q in turn (numbered q * 20 + j):
//   the 256-bit aesenc rounds 1..9 and aesenclast      j = 0..9
//   the 256-bit aesdec rounds 9..1 and aesdeclast      j = 10..19
#include <immintrin.h>

#include "check/block_ops.h"

namespace kxstress::check {
namespace {

inline __m128i expand(__m128i key, __m128i assist) {
  assist = _mm_shuffle_epi32(assist, 0xFF);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

inline __m256i fold(__m256i d, __m256i r) {
  __m256i t = _mm256_xor_si256(d, r);
  t = _mm256_add_epi64(t, _mm256_slli_epi64(t, 7));
  return _mm256_xor_si256(t, _mm256_srli_epi64(t, 29));
}

inline __m128i load2(Generator& g) {
  const uint64_t lo = g.next(), hi = g.next();
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

inline __m256i join(__m128i lo, __m128i hi) { return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1); }

template <bool kInject> void vaes_body(BlockPass& p) {
  constexpr unsigned S = kAesStreams, Q = kAesStreams / 2;
  Generator g(kAesTag, p.seed);
  Digest dw(g);
  __m256i d[Q];
  for (unsigned q = 0; q < Q; ++q) d[q] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&dw.w[4 * q]));
  __m128i key[S];
  __m256i plain[Q];
  for (unsigned q = 0; q < Q; ++q) {
    key[2 * q] = load2(g);
    const __m128i p0 = load2(g);
    key[2 * q + 1] = load2(g);
    plain[q] = join(p0, load2(g));
  }

  uint64_t bad_block = ~uint64_t{0}, bad_index = 0;
  __m256i flip = _mm256_setzero_si256();
  if constexpr (kInject) {
    bad_block = p.fault->op / kVaesBlockResults;
    bad_index = p.fault->op % kVaesBlockResults;
    const unsigned bit = p.fault->bit % 256;
    alignas(32) uint64_t m[4] = {0, 0, 0, 0};
    m[bit / 64] = uint64_t{1} << (bit % 64);
    flip = _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
  }
  uint64_t block = 0;
  auto res = [&](unsigned q, unsigned j, __m256i v) {
    if constexpr (kInject)
      if (block == bad_block && q * 20 + j == bad_index) v = _mm256_xor_si256(v, flip);
    return v;
  };

  for (unsigned c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < p.blocks_per_checkpoint; ++i, ++block) {
      __m128i rk[S][11], assists[S];
#define KX_EXPAND(n, rcon)                                                                                             \
  for (unsigned s = 0; s < S; ++s) {                                                                                   \
    const __m128i a = _mm_aeskeygenassist_si128(rk[s][n - 1], rcon);                                                   \
    assists[s] = _mm_xor_si128(assists[s], a);                                                                         \
    rk[s][n] = expand(rk[s][n - 1], a);                                                                                \
  }
      for (unsigned s = 0; s < S; ++s) {
        rk[s][0] = key[s];
        assists[s] = _mm_setzero_si128();
      }
      KX_EXPAND(1, 0x01)
      KX_EXPAND(2, 0x02)
      KX_EXPAND(3, 0x04)
      KX_EXPAND(4, 0x08)
      KX_EXPAND(5, 0x10)
      KX_EXPAND(6, 0x20)
      KX_EXPAND(7, 0x40)
      KX_EXPAND(8, 0x80)
      KX_EXPAND(9, 0x1B)
      KX_EXPAND(10, 0x36)
#undef KX_EXPAND
      __m256i ek[Q][11], dk[Q][10], x[Q], cipher[Q];
      for (unsigned q = 0; q < Q; ++q) {
        for (unsigned r = 0; r <= 10; ++r) ek[q][r] = join(rk[2 * q][r], rk[2 * q + 1][r]);
        for (unsigned r = 1; r <= 9; ++r)
          dk[q][r] = join(_mm_aesimc_si128(rk[2 * q][r]), _mm_aesimc_si128(rk[2 * q + 1][r]));
        x[q] = _mm256_xor_si256(plain[q], ek[q][0]);
      }
      for (unsigned r = 1; r <= 9; ++r)
        for (unsigned q = 0; q < Q; ++q) x[q] = res(q, r - 1, _mm256_aesenc_epi128(x[q], ek[q][r]));
      for (unsigned q = 0; q < Q; ++q) {
        cipher[q] = res(q, 9, _mm256_aesenclast_epi128(x[q], ek[q][10]));
        x[q] = _mm256_xor_si256(cipher[q], ek[q][10]);
      }
      for (unsigned r = 9; r >= 1; --r)
        for (unsigned q = 0; q < Q; ++q) x[q] = res(q, 10 + (9 - r), _mm256_aesdec_epi128(x[q], dk[q][r]));
      for (unsigned q = 0; q < Q; ++q) {
        const __m256i back = res(q, 19, _mm256_aesdeclast_epi128(x[q], ek[q][0]));
        // Slot 2q + h holds stream 2q + h: fold the ciphertexts, the
        // decrypted blocks and the key schedule's assists, each half into
        // its own slot.
        d[q] = fold(fold(fold(d[q], cipher[q]), back), join(assists[2 * q], assists[2 * q + 1]));
        const unsigned same = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(back, plain[q])));
        p.mismatches += (same & 0xFFFFu) != 0xFFFFu;
        p.mismatches += (same >> 16) != 0xFFFFu;
        plain[q] = cipher[q];
        key[2 * q] = _mm_xor_si128(key[2 * q], _mm256_castsi256_si128(back));
        key[2 * q + 1] = _mm_xor_si128(key[2 * q + 1], _mm256_extracti128_si256(back, 1));
      }
    }
    for (unsigned q = 0; q < Q; ++q) _mm256_storeu_si256(reinterpret_cast<__m256i*>(&dw.w[4 * q]), d[q]);
    p.checkpoints[c] = dw.checkpoint();
  }
}

} // namespace

void aes_vaes_pass(BlockPass& p) {
#ifdef KXSTRESS_INJECTION
  if (p.fault) {
    vaes_body<true>(p);
    return;
  }
#endif
  vaes_body<false>(p);
}

} // namespace kxstress::check
