// The aes checks' pass, written once over an operations type V and
// instantiated inside each instruction set's file (anonymous namespace), so
// every copy has internal linkage and that file's flags only. V holds
// kLanes streams in one register R (kLanes 128-bit lanes, stream kLanes * q
// + l in lane l of register q): AES-NI one, VAES two or four.
//
// From the generator's start (block_pass.h): the eight digest words, then
// for each of four streams a key K (two draws, low half first) and a
// plaintext P (two draws); stream s's digest slot is lane s of the digest
// registers. Each block, for each stream:
//   rk0 = K; rk_i = expand(rk_{i-1}, aeskeygenassist(rk_{i-1}, rcon_i)),
//        i = 1..10 (FIPS-197's AES-128 key schedule)
//   x = P ^ rk0; x = aesenc(x, rk_i), i = 1..9; C = aesenclast(x, rk10)
//   dk_i = aesimc(rk_i), i = 1..9
//   y = C ^ rk10; y = aesdec(y, dk_i), i = 9..1; Q = aesdeclast(y, rk0)
// then folds C, Q and the xor of the ten aeskeygenassist results into its
// slot (the key schedule uses only their top word: the xor keeps the rest in
// view), counts a mismatch when Q != P (the round trip), and goes on with
// P = C and K = K ^ Q.
//
// The results, numbered per register q as q * (results per register) + j:
// with one lane, every instruction (j: keygenassist 0..9, aesenc and
// aesenclast 10..19, aesimc 20..28, aesdec and aesdeclast 29..38); wider,
// only the rounds (j: 0..9, then 10..19), as key expansion and inverse mix
// columns stay 128-bit and the aes check counts them. A fault flips `bit`
// modulo the register's width.
#pragma once
#include <cstdint>

#include "check/block_ops.h"
#include "check/lane_ops.h"

namespace kxstress::check {
namespace {

inline __m128i expand(__m128i key, __m128i assist) {
  assist = _mm_shuffle_epi32(assist, 0xFF);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

inline __m128i load2(Generator& g) {
  const uint64_t lo = g.next(), hi = g.next();
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

template <class V, bool kInject> void aes_body(BlockPass& p) {
  using R = typename V::R;
  constexpr unsigned S = kAesStreams, L = V::kLanes, Q = S / L;
  constexpr bool kAll = L == 1; // the key schedule and aesimc among the results
  constexpr unsigned kRegResults = kAll ? kAesStreamResults : 20, kEnc = kAll ? 10 : 0, kDec = kAll ? 29 : 10;
  static_assert(S % L == 0 && Q * kRegResults == V::kBlockResults);
  Generator g(kAesTag, p.seed);
  Digest dw(g);
  R d[Q];
  for (unsigned q = 0; q < Q; ++q) d[q] = V::load(&dw.w[2 * L * q]);
  __m128i key[S], start[S];
  for (unsigned s = 0; s < S; ++s) {
    key[s] = load2(g);
    start[s] = load2(g);
  }
  R plain[Q];
  for (unsigned q = 0; q < Q; ++q) plain[q] = V::join(&start[L * q]);

  uint64_t bad_block = ~uint64_t{0}, bad_index = 0;
  R flip{};
  if constexpr (kInject) {
    bad_block = p.fault->op / V::kBlockResults;
    bad_index = p.fault->op % V::kBlockResults;
    flip = one_bit(p.fault->bit, 128 * L, V::load);
  }
  uint64_t block = 0;
  auto res = [&](unsigned q, unsigned j, R v) {
    if constexpr (kInject)
      if (block == bad_block && q * kRegResults + j == bad_index) v = V::xor_(v, flip);
    return v;
  };

  for (unsigned c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < p.blocks_per_checkpoint; ++i, ++block) {
      __m128i rk[11][S], assists[S];
#define KX_EXPAND(n, rcon)                                                                                             \
  for (unsigned s = 0; s < S; ++s) {                                                                                   \
    __m128i a = _mm_aeskeygenassist_si128(rk[n - 1][s], rcon);                                                         \
    if constexpr (kAll) a = res(s, n - 1, a);                                                                          \
    assists[s] = _mm_xor_si128(assists[s], a);                                                                         \
    rk[n][s] = expand(rk[n - 1][s], a);                                                                                \
  }
      for (unsigned s = 0; s < S; ++s) {
        rk[0][s] = key[s];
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
      R ek[Q][11], dk[Q][10], x[Q], cipher[Q];
      for (unsigned r = 0; r <= 10; ++r)
        for (unsigned q = 0; q < Q; ++q) ek[q][r] = V::join(&rk[r][L * q]);
      for (unsigned r = 1; r <= 9; ++r) {
        __m128i inv[S];
        for (unsigned s = 0; s < S; ++s) {
          inv[s] = _mm_aesimc_si128(rk[r][s]);
          if constexpr (kAll) inv[s] = res(s, 19 + r, inv[s]);
        }
        for (unsigned q = 0; q < Q; ++q) dk[q][r] = V::join(&inv[L * q]);
      }
      for (unsigned q = 0; q < Q; ++q) x[q] = V::xor_(plain[q], ek[q][0]);
      for (unsigned r = 1; r <= 9; ++r)
        for (unsigned q = 0; q < Q; ++q) x[q] = res(q, kEnc + r - 1, V::enc(x[q], ek[q][r]));
      for (unsigned q = 0; q < Q; ++q) {
        cipher[q] = res(q, kEnc + 9, V::enclast(x[q], ek[q][10]));
        x[q] = V::xor_(cipher[q], ek[q][10]);
      }
      for (unsigned r = 9; r >= 1; --r)
        for (unsigned q = 0; q < Q; ++q) x[q] = res(q, kDec + (9 - r), V::dec(x[q], dk[q][r]));
      for (unsigned q = 0; q < Q; ++q) {
        const R back = res(q, kDec + 9, V::declast(x[q], ek[q][0]));
        d[q] = lane_fold<V>(lane_fold<V>(lane_fold<V>(d[q], cipher[q]), back), V::join(&assists[L * q]));
        p.mismatches += V::mismatches(back, plain[q]);
        plain[q] = cipher[q];
        __m128i b[L];
        V::split(back, b);
        for (unsigned l = 0; l < L; ++l) key[L * q + l] = _mm_xor_si128(key[L * q + l], b[l]);
      }
    }
    for (unsigned q = 0; q < Q; ++q) V::store(&dw.w[2 * L * q], d[q]);
    p.checkpoints[c] = dw.checkpoint();
  }
}

template <class V> void aes_pass(BlockPass& p) { with_seam<aes_body<V, false>, aes_body<V, true>>(p); }

} // namespace
} // namespace kxstress::check
