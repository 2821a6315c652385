/*
 * Gives the shared pass its 128-bit operations, one SSE intrinsic to each. A register holds two
 * 64-bit words here, so the body drops its N == 4 branch at compile time, and the variable shifts
 * and gathers need no counterpart in this file. The entry point at the end instantiates the pass
 * with these operations.
 */
#include "check/baseline.h"

// The vector-integer-sse41 check's pass (pass.h) on 128-bit
// registers: SSE2's integer forms with SSSE3's pshufb and SSE4.1's pmulld,
// pmuldq, packusdw, pblendvb and pblendw. Compiled with SSE4.1, which the
// gate tests.
#include <smmintrin.h>

#include "check/vector_integer/pass.h"

namespace kxstress::check {
namespace {

// Names and argument order must match what vector_integer_body calls, since the template finds
// them by name alone. Lanes128 supplies R and the operations the body uses but this struct does
// not declare.
struct Sse41 : Lanes128 {
  using I = R;
  static __m128i low128(I v) { return v; }

  static I add8(I a, I b) { return _mm_add_epi8(a, b); }
  static I sub8(I a, I b) { return _mm_sub_epi8(a, b); }
  static I add16(I a, I b) { return _mm_add_epi16(a, b); }
  static I sub16(I a, I b) { return _mm_sub_epi16(a, b); }
  static I add32(I a, I b) { return _mm_add_epi32(a, b); }
  static I sub32(I a, I b) { return _mm_sub_epi32(a, b); }
  static I adds8(I a, I b) { return _mm_adds_epi8(a, b); }
  static I addsu8(I a, I b) { return _mm_adds_epu8(a, b); }
  static I subs8(I a, I b) { return _mm_subs_epi8(a, b); }
  static I subsu8(I a, I b) { return _mm_subs_epu8(a, b); }
  static I adds16(I a, I b) { return _mm_adds_epi16(a, b); }
  static I addsu16(I a, I b) { return _mm_adds_epu16(a, b); }
  static I subs16(I a, I b) { return _mm_subs_epi16(a, b); }
  static I subsu16(I a, I b) { return _mm_subs_epu16(a, b); }
  static I mullo16(I a, I b) { return _mm_mullo_epi16(a, b); }
  // Keeps the high half of each signed 32-bit product. For 0xFFFF times 0xFFFF this gives 0 (-1 *
  // -1 = 1), while mulhiu16 gives 0xFFFE.
  static I mulhi16(I a, I b) { return _mm_mulhi_epi16(a, b); }
  static I mulhiu16(I a, I b) { return _mm_mulhi_epu16(a, b); }
  static I mullo32(I a, I b) { return _mm_mullo_epi32(a, b); }
  static I mulu32(I a, I b) { return _mm_mul_epu32(a, b); }
  static I muls32(I a, I b) { return _mm_mul_epi32(a, b); }
  static I madd16(I a, I b) { return _mm_madd_epi16(a, b); }
  // The top bit of each byte of m decides: set takes b, clear keeps a.
  static I blendv8(I a, I b, I m) { return _mm_blendv_epi8(a, b, m); }
  static I blend16_cc(I a, I b) { return _mm_blend_epi16(a, b, 0xCC); }
  static I cmpeq8(I a, I b) { return _mm_cmpeq_epi8(a, b); }
  static I cmpeq16(I a, I b) { return _mm_cmpeq_epi16(a, b); }
  static I cmpeq32(I a, I b) { return _mm_cmpeq_epi32(a, b); }
  // The comparison is signed, so byte 0x80 (-128) is not greater than 0x7F.
  static I cmpgt8(I a, I b) { return _mm_cmpgt_epi8(a, b); }
  static I cmpgt16(I a, I b) { return _mm_cmpgt_epi16(a, b); }
  static I cmpgt32(I a, I b) { return _mm_cmpgt_epi32(a, b); }
  // Bytes of b index into a by their low four bits, and a set top bit gives zero: 0x13 picks byte
  // 3, 0x83 gives 0.
  static I shuffle8(I a, I b) { return _mm_shuffle_epi8(a, b); }
  template <int N> static I srai16(I a) { return _mm_srai_epi16(a, N); }
  template <int N> static I srai32(I a) { return _mm_srai_epi32(a, N); }
  // The body shifts words right by 7 first, leaving -256 to 255, so some values clamp and others
  // fit: 255 becomes 127 here but stays 255 in packus16, which turns negatives into 0.
  static I packs16(I a, I b) { return _mm_packs_epi16(a, b); }
  static I packus16(I a, I b) { return _mm_packus_epi16(a, b); }
  static I packs32(I a, I b) { return _mm_packs_epi32(a, b); }
  static I packus32(I a, I b) { return _mm_packus_epi32(a, b); }
  static I unpacklo8(I a, I b) { return _mm_unpacklo_epi8(a, b); }
  static I unpackhi8(I a, I b) { return _mm_unpackhi_epi8(a, b); }
  static I unpacklo16(I a, I b) { return _mm_unpacklo_epi16(a, b); }
  static I unpackhi16(I a, I b) { return _mm_unpackhi_epi16(a, b); }
  static I unpacklo32(I a, I b) { return _mm_unpacklo_epi32(a, b); }
  static I unpackhi32(I a, I b) { return _mm_unpackhi_epi32(a, b); }
  static I unpacklo64(I a, I b) { return _mm_unpacklo_epi64(a, b); }
  static I unpackhi64(I a, I b) { return _mm_unpackhi_epi64(a, b); }
  static I sll16(I a, __m128i c) { return _mm_sll_epi16(a, c); }
  static I sll32(I a, __m128i c) { return _mm_sll_epi32(a, c); }
  static I sll64(I a, __m128i c) { return _mm_sll_epi64(a, c); }
  static I srl16(I a, __m128i c) { return _mm_srl_epi16(a, c); }
  static I srl32(I a, __m128i c) { return _mm_srl_epi32(a, c); }
  static I srl64(I a, __m128i c) { return _mm_srl_epi64(a, c); }
  // Counts above 15 act as a shift by 15, leaving 0 or -1 in each word.
  static I sra16(I a, __m128i c) { return _mm_sra_epi16(a, c); }
  static I sra32(I a, __m128i c) { return _mm_sra_epi32(a, c); }
};

} // namespace

void vector_integer_sse41_pass(BlockPass& p) { vector_integer<Sse41>(p); }

} // namespace kxstress::check
