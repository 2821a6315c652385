// The vector-integer-avx2 check's pass (pass.h) on 256-bit
// registers: AVX2's integer forms, its variable shifts and its gathers.
// Compiled with AVX2, which the gate tests.
#include <immintrin.h>

#include "check/vector_integer/pass.h"

namespace kxstress::check {
namespace {

// Gives the shared pass its 256-bit operations, each a stateless wrapper round one AVX2 intrinsic.
// vector_integer_body keeps all the state: it loads registers, passes them through these functions
// and folds what comes back into the digest. R and the names the body uses but this struct does
// not declare, such as load, store, xor_ and add64, come from Lanes256. A register holds four
// 64-bit words here, so the body also takes its N == 4 branch, which needs the variable shifts and
// gathers at the end of the struct.
struct Avx2 : Lanes256 {
  using I = R;
  static __m128i low128(I v) { return _mm256_castsi256_si128(v); }

  static I add8(I a, I b) { return _mm256_add_epi8(a, b); }
  static I sub8(I a, I b) { return _mm256_sub_epi8(a, b); }
  static I add16(I a, I b) { return _mm256_add_epi16(a, b); }
  static I sub16(I a, I b) { return _mm256_sub_epi16(a, b); }
  static I add32(I a, I b) { return _mm256_add_epi32(a, b); }
  static I sub32(I a, I b) { return _mm256_sub_epi32(a, b); }
  // The adds and subs forms clamp where the plain ones wrap: signed bytes 100 + 100 give 127, and
  // unsigned bytes 200 + 100 give 255.
  static I adds8(I a, I b) { return _mm256_adds_epi8(a, b); }
  static I addsu8(I a, I b) { return _mm256_adds_epu8(a, b); }
  static I subs8(I a, I b) { return _mm256_subs_epi8(a, b); }
  static I subsu8(I a, I b) { return _mm256_subs_epu8(a, b); }
  static I adds16(I a, I b) { return _mm256_adds_epi16(a, b); }
  static I addsu16(I a, I b) { return _mm256_adds_epu16(a, b); }
  static I subs16(I a, I b) { return _mm256_subs_epi16(a, b); }
  static I subsu16(I a, I b) { return _mm256_subs_epu16(a, b); }
  static I mullo16(I a, I b) { return _mm256_mullo_epi16(a, b); }
  static I mulhi16(I a, I b) { return _mm256_mulhi_epi16(a, b); }
  static I mulhiu16(I a, I b) { return _mm256_mulhi_epu16(a, b); }
  static I mullo32(I a, I b) { return _mm256_mullo_epi32(a, b); }
  // Reads just the low 32 bits of each 64-bit lane and keeps the full 64-bit product; muls32 does
  // the same with signed inputs.
  static I mulu32(I a, I b) { return _mm256_mul_epu32(a, b); }
  static I muls32(I a, I b) { return _mm256_mul_epi32(a, b); }
  static I madd16(I a, I b) { return _mm256_madd_epi16(a, b); }
  static I blendv8(I a, I b, I m) { return _mm256_blendv_epi8(a, b, m); }
  // 0xCC is 11001100 in binary, so words 2, 3, 6 and 7 of each 128-bit lane come from b. The body
  // compares X with this blend, so the words kept from a are sure to match.
  static I blend16_cc(I a, I b) { return _mm256_blend_epi16(a, b, 0xCC); }
  static I cmpeq8(I a, I b) { return _mm256_cmpeq_epi8(a, b); }
  static I cmpeq16(I a, I b) { return _mm256_cmpeq_epi16(a, b); }
  static I cmpeq32(I a, I b) { return _mm256_cmpeq_epi32(a, b); }
  static I cmpgt8(I a, I b) { return _mm256_cmpgt_epi8(a, b); }
  static I cmpgt16(I a, I b) { return _mm256_cmpgt_epi16(a, b); }
  static I cmpgt32(I a, I b) { return _mm256_cmpgt_epi32(a, b); }
  static I shuffle8(I a, I b) { return _mm256_shuffle_epi8(a, b); }
  template <int N> static I srai16(I a) { return _mm256_srai_epi16(a, N); }
  template <int N> static I srai32(I a) { return _mm256_srai_epi32(a, N); }
  // Packs within each 128-bit lane: the result's low half holds a's low lane and then b's low
  // lane, not the whole of a.
  static I packs16(I a, I b) { return _mm256_packs_epi16(a, b); }
  static I packus16(I a, I b) { return _mm256_packus_epi16(a, b); }
  static I packs32(I a, I b) { return _mm256_packs_epi32(a, b); }
  static I packus32(I a, I b) { return _mm256_packus_epi32(a, b); }
  static I unpacklo8(I a, I b) { return _mm256_unpacklo_epi8(a, b); }
  static I unpackhi8(I a, I b) { return _mm256_unpackhi_epi8(a, b); }
  static I unpacklo16(I a, I b) { return _mm256_unpacklo_epi16(a, b); }
  static I unpackhi16(I a, I b) { return _mm256_unpackhi_epi16(a, b); }
  static I unpacklo32(I a, I b) { return _mm256_unpacklo_epi32(a, b); }
  static I unpackhi32(I a, I b) { return _mm256_unpackhi_epi32(a, b); }
  static I unpacklo64(I a, I b) { return _mm256_unpacklo_epi64(a, b); }
  static I unpackhi64(I a, I b) { return _mm256_unpackhi_epi64(a, b); }
  // One count, the low 64 bits of c, serves every lane. The body's counts reach 31, so a count of
  // 16 or more clears 16-bit lanes, while sra16 fills them with the sign.
  static I sll16(I a, __m128i c) { return _mm256_sll_epi16(a, c); }
  static I sll32(I a, __m128i c) { return _mm256_sll_epi32(a, c); }
  static I sll64(I a, __m128i c) { return _mm256_sll_epi64(a, c); }
  static I srl16(I a, __m128i c) { return _mm256_srl_epi16(a, c); }
  static I srl32(I a, __m128i c) { return _mm256_srl_epi32(a, c); }
  static I srl64(I a, __m128i c) { return _mm256_srl_epi64(a, c); }
  static I sra16(I a, __m128i c) { return _mm256_sra_epi16(a, c); }
  static I sra32(I a, __m128i c) { return _mm256_sra_epi32(a, c); }

  static I and_(I a, I b) { return _mm256_and_si256(a, b); }
  static I set1_32(int v) { return _mm256_set1_epi32(v); }
  static I set1_64(long long v) { return _mm256_set1_epi64x(v); }
  // A logical shift, so <24> turns 0xFF000000 into index 255; an arithmetic one would give -1 and
  // read before the table.
  template <int N> static I srli32(I a) { return _mm256_srli_epi32(a, N); }
  // Each lane has its own count. The body passes 0 to 63, so counts of 32 and up occur: they give
  // zero here and in srlv32, and copies of the sign in srav32.
  static I sllv32(I a, I c) { return _mm256_sllv_epi32(a, c); }
  static I srlv32(I a, I c) { return _mm256_srlv_epi32(a, c); }
  static I srav32(I a, I c) { return _mm256_srav_epi32(a, c); }
  static I sllv64(I a, I c) { return _mm256_sllv_epi64(a, c); }
  static I srlv64(I a, I c) { return _mm256_srlv_epi64(a, c); }
  // The indices are not bounds-checked; the caller's mask of 255 keeps them inside the 256-word
  // table. The scale of 4 turns an index into a byte offset.
  static I gather32(const uint32_t* t, I idx) {
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(t), idx, 4);
  }
  // A lane whose mask has its top bit clear keeps src and loads nothing.
  static I mask_gather32(I src, const uint32_t* t, I idx, I mask) {
    return _mm256_mask_i32gather_epi32(src, reinterpret_cast<const int*>(t), idx, mask, 4);
  }
  static I gather64(const uint64_t* t, __m128i idx) {
    return _mm256_i32gather_epi64(reinterpret_cast<const long long*>(t), idx, 8);
  }
};

} // namespace

void vector_integer_avx2_pass(BlockPass& p) { vector_integer<Avx2>(p); }

} // namespace kxstress::check
