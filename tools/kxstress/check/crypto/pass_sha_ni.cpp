#include "check/baseline.h"

// The sha check's pass: SHA-NI's SHA-256 and SHA-1 rounds and message
// schedules. Compiled with SHA and SSE4.1 (blend; SSSE3's alignr), which
// the gate tests.
//
// From the generator's start (block_pass.h): the eight digest words, the
// SHA-256 state H0..H7 (four draws, the low half of each first), then the
// SHA-1 state H0..H4 (three draws, the last one's high half unused). Each
// block draws 16 message words W0..W15 for SHA-256 (eight draws, low half
// first), then 16 for SHA-1, and runs one compression of each (FIPS 180-4,
// the words taken as they are, no byte order applied), the state carried
// from block to block. Results, in this order, each a 128-bit register:
//   SHA-256: for the 16 groups of four rounds g: sha256rnds2, then
//            sha256msg2 (g = 3..14), sha256msg1 (g = 1..12), then
//            sha256rnds2 again                                56 results
//   SHA-1:   for the 20 groups g: sha1nexte (g >= 1), sha1msg2 (g = 3..18),
//            sha1rnds4, sha1msg1 (g = 1..16); then the final
//            sha1nexte                                        72 results
// After each block the states fold in as the instructions hold them:
// ABEF = (F | E << 32, B | A << 32) into slot 0, CDGH = (H | G << 32,
// D | C << 32) into slot 1, ABCD = (D | C << 32, B | A << 32) into slot 2
// and E = (0, E << 32) into slot 3.
#include <immintrin.h>

#include "check/block_ops.h"

namespace kxstress::check {
namespace {

alignas(16) constexpr uint32_t kK256[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2};

inline __m128i fold(__m128i d, __m128i r) {
  __m128i t = _mm_xor_si128(d, r);
  t = _mm_add_epi64(t, _mm_slli_epi64(t, 7));
  return _mm_xor_si128(t, _mm_srli_epi64(t, 29));
}

inline __m128i words4(Generator& g) {
  const uint64_t lo = g.next(), hi = g.next();
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

// sha1rnds4 takes its function as an immediate: one group of four rounds.
template <int F> inline __m128i rnds4(__m128i abcd, __m128i e) { return _mm_sha1rnds4_epu32(abcd, e, F); }
inline __m128i rnds4(__m128i abcd, __m128i e, unsigned g) {
  switch (g / 5) {
  case 0:
    return rnds4<0>(abcd, e);
  case 1:
    return rnds4<1>(abcd, e);
  case 2:
    return rnds4<2>(abcd, e);
  default:
    return rnds4<3>(abcd, e);
  }
}

template <bool kInject> void sha_body(BlockPass& p) {
  Generator g(kShaTag, p.seed);
  Digest dw(g);
  __m128i d[4];
  for (unsigned k = 0; k < 4; ++k) d[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&dw.w[2 * k]));
  uint32_t h[8];
  for (unsigned k = 0; k < 4; ++k) {
    const uint64_t v = g.next();
    h[2 * k] = static_cast<uint32_t>(v);
    h[2 * k + 1] = static_cast<uint32_t>(v >> 32);
  }
  __m128i abef = _mm_set_epi32(int(h[0]), int(h[1]), int(h[4]), int(h[5]));
  __m128i cdgh = _mm_set_epi32(int(h[2]), int(h[3]), int(h[6]), int(h[7]));
  uint32_t h1[6];
  for (unsigned k = 0; k < 3; ++k) {
    const uint64_t v = g.next();
    h1[2 * k] = static_cast<uint32_t>(v);
    h1[2 * k + 1] = static_cast<uint32_t>(v >> 32);
  }
  __m128i abcd = _mm_set_epi32(int(h1[0]), int(h1[1]), int(h1[2]), int(h1[3]));
  __m128i e_reg = _mm_set_epi32(int(h1[4]), 0, 0, 0);

  uint64_t bad_block = ~uint64_t{0}, bad_index = 0;
  __m128i flip = _mm_setzero_si128();
  if constexpr (kInject) {
    bad_block = p.fault->op / kShaBlockResults;
    bad_index = p.fault->op % kShaBlockResults;
    flip = one_bit(p.fault->bit, 128,
                   [](const uint64_t* m) { return _mm_load_si128(reinterpret_cast<const __m128i*>(m)); });
  }
  uint64_t block = 0;
  unsigned j = 0;
  auto res = [&](__m128i v) {
    if constexpr (kInject)
      if (block == bad_block && j == bad_index) v = _mm_xor_si128(v, flip);
    ++j;
    return v;
  };

  for (unsigned c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < p.blocks_per_checkpoint; ++i, ++block) {
      j = 0;
      __m128i m[4];
      // SHA-256.
      for (unsigned k = 0; k < 4; ++k) m[k] = words4(g);
      const __m128i abef0 = abef, cdgh0 = cdgh;
#pragma GCC unroll 16
      for (unsigned k = 0; k < 16; ++k) {
        __m128i wk = _mm_add_epi32(m[k % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(&kK256[4 * k])));
        // sha256rnds2 turns (CDGH, ABEF) into the new ABEF: the old ABEF is
        // the new CDGH, so the second call takes the two the other way round.
        cdgh = res(_mm_sha256rnds2_epu32(cdgh, abef, wk));
        if (k >= 3 && k <= 14) {
          const __m128i t = _mm_add_epi32(m[(k + 1) % 4], _mm_alignr_epi8(m[k % 4], m[(k + 3) % 4], 4));
          m[(k + 1) % 4] = res(_mm_sha256msg2_epu32(t, m[k % 4]));
        }
        if (k >= 1 && k <= 12) m[(k + 3) % 4] = res(_mm_sha256msg1_epu32(m[(k + 3) % 4], m[k % 4]));
        wk = _mm_shuffle_epi32(wk, 0x0E);
        abef = res(_mm_sha256rnds2_epu32(abef, cdgh, wk));
      }
      abef = _mm_add_epi32(abef, abef0);
      cdgh = _mm_add_epi32(cdgh, cdgh0);

      // SHA-1: its instructions take the first word of a group in the top lane.
      for (unsigned k = 0; k < 4; ++k) m[k] = _mm_shuffle_epi32(words4(g), 0x1B);
      const __m128i abcd0 = abcd, e0 = e_reg;
      __m128i e_in = _mm_add_epi32(e_reg, m[0]), e_saved = abcd;
      abcd = res(rnds4(abcd, e_in, 0));
#pragma GCC unroll 19
      for (unsigned k = 1; k < 20; ++k) {
        e_in = res(_mm_sha1nexte_epu32(e_saved, m[k % 4]));
        e_saved = abcd;
        if (k >= 3 && k <= 18) m[(k + 1) % 4] = res(_mm_sha1msg2_epu32(m[(k + 1) % 4], m[k % 4]));
        abcd = res(rnds4(abcd, e_in, k));
        if (k <= 16) m[(k + 3) % 4] = res(_mm_sha1msg1_epu32(m[(k + 3) % 4], m[k % 4]));
        if (k >= 2 && k <= 17) m[(k + 2) % 4] = _mm_xor_si128(m[(k + 2) % 4], m[k % 4]);
      }
      e_reg = res(_mm_sha1nexte_epu32(e_saved, e0));
      abcd = _mm_add_epi32(abcd, abcd0);

      d[0] = fold(d[0], abef);
      d[1] = fold(d[1], cdgh);
      d[2] = fold(d[2], abcd);
      d[3] = fold(d[3], e_reg);
    }
    for (unsigned k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(&dw.w[2 * k]), d[k]);
    p.checkpoints[c] = dw.checkpoint();
  }
}

} // namespace

void sha_ni_pass(BlockPass& p) { with_seam<sha_body<false>, sha_body<true>>(p); }

} // namespace kxstress::check
