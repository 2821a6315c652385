#include "check/baseline.h"

// The aes check's pass: AES-NI key expansion, rounds and inverse mix
// columns. Compiled with AES (and the SSE2 beneath it), which the gate tests.
//
// From the generator's start (block_pass.h): the eight digest words, then
// for each of four streams a key K (two draws, low half first) and a
// plaintext P (two draws). Each block, for each stream s in turn (its
// results are numbered s * 39 + j):
//   rk0 = K; rk_i = expand(rk_{i-1}, aeskeygenassist(rk_{i-1}, rcon_i))
//        j = 0..9, i = 1..10 (FIPS-197's AES-128 key schedule)
//   x = P ^ rk0; x = aesenc(x, rk_i), i = 1..9; C = aesenclast(x, rk10)
//        j = 10..19
//   dk_i = aesimc(rk_i), i = 1..9                         j = 20..28
//   y = C ^ rk10; y = aesdec(y, dk_i), i = 9..1; Q = aesdeclast(y, rk0)
//        j = 29..38
// then folds C, Q and the xor of the ten aeskeygenassist results into slot
// s (the key schedule uses only their top word: the xor keeps the rest in
// view), counts a mismatch when Q != P (the round trip), and goes on with
// P = C and K = K ^ Q. A result is 128 bits.
#include <wmmintrin.h>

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

inline __m128i fold(__m128i d, __m128i r) {
  __m128i t = _mm_xor_si128(d, r);
  t = _mm_add_epi64(t, _mm_slli_epi64(t, 7));
  return _mm_xor_si128(t, _mm_srli_epi64(t, 29));
}

inline __m128i load2(Generator& g) {
  const uint64_t lo = g.next(), hi = g.next();
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

template <bool kInject> void aes_body(BlockPass& p) {
  constexpr unsigned S = kAesStreams;
  Generator g(kAesTag, p.seed);
  Digest dw(g);
  __m128i d[4];
  for (unsigned k = 0; k < 4; ++k) d[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&dw.w[2 * k]));
  __m128i key[S], plain[S];
  for (unsigned s = 0; s < S; ++s) {
    key[s] = load2(g);
    plain[s] = load2(g);
  }

  uint64_t bad_block = ~uint64_t{0}, bad_index = 0;
  __m128i flip = _mm_setzero_si128();
  if constexpr (kInject) {
    bad_block = p.fault->op / kAesBlockResults;
    bad_index = p.fault->op % kAesBlockResults;
    const unsigned bit = p.fault->bit % 128;
    alignas(16) uint64_t m[2] = {0, 0};
    m[bit / 64] = uint64_t{1} << (bit % 64);
    flip = _mm_load_si128(reinterpret_cast<const __m128i*>(m));
  }
  uint64_t block = 0;
  auto res = [&](unsigned s, unsigned j, __m128i v) {
    if constexpr (kInject)
      if (block == bad_block && s * kAesStreamResults + j == bad_index) v = _mm_xor_si128(v, flip);
    return v;
  };

  for (unsigned c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < p.blocks_per_checkpoint; ++i, ++block) {
      __m128i rk[S][11], dk[S][10], x[S], assists[S];
#define KX_EXPAND(n, rcon)                                                                                             \
  for (unsigned s = 0; s < S; ++s) {                                                                                   \
    const __m128i a = res(s, n - 1, _mm_aeskeygenassist_si128(rk[s][n - 1], rcon));                                    \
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
      for (unsigned s = 0; s < S; ++s) x[s] = _mm_xor_si128(plain[s], rk[s][0]);
      for (unsigned r = 1; r <= 9; ++r)
        for (unsigned s = 0; s < S; ++s) x[s] = res(s, 9 + r, _mm_aesenc_si128(x[s], rk[s][r]));
      __m128i cipher[S];
      for (unsigned s = 0; s < S; ++s) cipher[s] = res(s, 19, _mm_aesenclast_si128(x[s], rk[s][10]));
      for (unsigned r = 1; r <= 9; ++r)
        for (unsigned s = 0; s < S; ++s) dk[s][r] = res(s, 19 + r, _mm_aesimc_si128(rk[s][r]));
      for (unsigned s = 0; s < S; ++s) x[s] = _mm_xor_si128(cipher[s], rk[s][10]);
      for (unsigned r = 9; r >= 1; --r)
        for (unsigned s = 0; s < S; ++s) x[s] = res(s, 29 + (9 - r), _mm_aesdec_si128(x[s], dk[s][r]));
      for (unsigned s = 0; s < S; ++s) {
        const __m128i back = res(s, 38, _mm_aesdeclast_si128(x[s], rk[s][0]));
        d[s] = fold(fold(fold(d[s], cipher[s]), back), assists[s]);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(back, plain[s])) != 0xFFFF) ++p.mismatches;
        plain[s] = cipher[s];
        key[s] = _mm_xor_si128(key[s], back);
      }
    }
    for (unsigned k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(&dw.w[2 * k]), d[k]);
    p.checkpoints[c] = dw.checkpoint();
  }
}

} // namespace

void aes_ni_pass(BlockPass& p) {
#ifdef KXSTRESS_INJECTION
  if (p.fault) {
    aes_body<true>(p);
    return;
  }
#endif
  aes_body<false>(p);
}

} // namespace kxstress::check
