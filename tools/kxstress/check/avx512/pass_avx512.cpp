// The avx512-extended check's pass: AVX-512 beyond F. Mask registers with
// merging and zeroing, BW, DQ and VL forms, compress and expand, vpternlog,
// vpermt2, gathers and scatters. Compiled with AVX-512F, BW, DQ and VL,
// which the gate tests.
//
// Built a second time with KXSTRESS_CHECK_PORTABLE over SIMDe's portable
// intrinsics (with scalar stand-ins for the few SIMDe lacks), so the tests
// and the detection bench run the pass on processors without AVX-512.
//
// From the generator's start (block_pass.h): the digest, four slots of one
// 512-bit register; X, Y and Z (eight draws each, lowest bit set); a table
// of 256 32-bit words (128 draws, low half first), one of 128 64-bit words
// (128 draws) and the 64 32-bit words of the scatter buffer (32 draws).
// Each step, in this order (lanes numbered from the lowest):
//    0  k16 = cmpgt32(X, Y)     1  k64 = cmplt8 unsigned(X, Y)
//    2  k8 = cmpgt64(X, Z)      3  k32 = movepi16_mask(Z)
//    4  kz = movepi32_mask(Y)   5  kx = kxor16(k16, kz)
//    6  add32(X merge k16; Y, Z)           7  sub32(zero kx; X, Y)
//    8  adds8 unsigned(Y merge k64; X, Z)  9  subs8 unsigned(zero k64; Z, X)
//   10  add16(Z merge k32; X, Y)          11  mullo64(X, Y)
//   12  mullo32(zero k16; X, Z)           13  mullo16(X, Y)
//   14  maddubs16(X, Y)                   15  pshufb(X, Y)
//   16  ternlog64(X, Y, Z, 0x96)          17  ternlog32(X, Y, Z, 0xE8)
//   18  ternlog32(X merge kx; X, Y, Z, 0xCA)
//   19  permutex2var32(X, idx Y, Z)       20  permutex2var16(Y, idx Z, X)
//   21  compress32(Y merge k16; X)        22  compress64(zero k8; Z)
//   23  256-bit add32(low X merge k16's low 8; low Y, low Z)
//   24  256-bit expand32(zero k16's high 8; high half of Y)
//   25  256-bit permutex2var16(zero k32's low 16; low X, idx low Z, high Y)
//   26  128-bit ternlog64(low Z merge k8's low 2; low Z, low X, low Y, 0x6C)
//   27  128-bit adds8(zero k64's low 16; low X, low Y)
//   28  gather32(table32, X & 255)
//   29  gather64(Y merge k8; table64, Z & 127)
//   then scatter32(buffer, Y & 63, X) and scatter32 masked by kx
//   (buffer, Z >> 26, Y), lanes in order (a later lane wins), and
//   30-33  the buffer read back, 16 words at a time.
// A mask folds as its value in every 64-bit lane, a narrower register
// zero-extended; each result folds into slot (its number) % 4 as the
// vector-integer passes fold. A fault flips `bit` modulo the result's own
// width (16, 64, 8, 32, 16 or 16 bits for the masks; 256 or 128 for 23-27).
// Then every 64-bit lane of X, Y and Z steps by xorshift (13, 7, 17).
#include "check/avx512/pass.h"

namespace kxstress::check {
namespace {

#ifdef KXSTRESS_CHECK_PORTABLE
// What SIMDe does not provide, lane by lane as the instructions define it.
I gather32(I idx, const uint32_t* t) {
  alignas(64) uint32_t i[16], o[16];
  _mm512_store_si512(i, idx);
  for (unsigned l = 0; l < 16; ++l) o[l] = t[i[l]];
  return _mm512_load_si512(o);
}
I mask_gather64(I src, Mask8 k, I idx, const uint64_t* t) {
  alignas(64) uint64_t i[8], o[8];
  _mm512_store_si512(i, idx);
  _mm512_store_si512(o, src);
  for (unsigned l = 0; l < 8; ++l)
    if ((k >> l) & 1) o[l] = t[i[l]];
  return _mm512_load_si512(o);
}
void mask_scatter32(uint32_t* t, Mask16 k, I idx, I v) {
  alignas(64) uint32_t i[16], x[16];
  _mm512_store_si512(i, idx);
  _mm512_store_si512(x, v);
  for (unsigned l = 0; l < 16; ++l)
    if ((k >> l) & 1) t[i[l]] = x[l];
}
void scatter32(uint32_t* t, I idx, I v) { mask_scatter32(t, 0xFFFF, idx, v); }
Mask16 kxor16(Mask16 a, Mask16 b) { return static_cast<Mask16>(a ^ b); }
#else
I gather32(I idx, const uint32_t* t) { return _mm512_i32gather_epi32(idx, t, 4); }
I mask_gather64(I src, Mask8 k, I idx, const uint64_t* t) { return _mm512_mask_i64gather_epi64(src, k, idx, t, 8); }
void mask_scatter32(uint32_t* t, Mask16 k, I idx, I v) { _mm512_mask_i32scatter_epi32(t, k, idx, v, 4); }
void scatter32(uint32_t* t, I idx, I v) { _mm512_i32scatter_epi32(t, idx, v, 4); }
Mask16 kxor16(Mask16 a, Mask16 b) { return _kxor_mask16(a, b); }
#endif

template <bool kInject> void extended_body(BlockPass& p) {
  Generator g(kAvx512ExtendedTag, p.seed);
  Block512<kInject> h(g, p, kAvx512ExtendedResults);
  I x = operand(g), y = operand(g), z = operand(g);
  alignas(64) uint32_t t32[256], buffer[64];
  alignas(64) uint64_t t64[128];
  auto halves = [&](uint32_t* t, unsigned n) {
    for (unsigned k = 0; k < n / 2; ++k) {
      const uint64_t v = g.next();
      t[2 * k] = static_cast<uint32_t>(v);
      t[2 * k + 1] = static_cast<uint32_t>(v >> 32);
    }
  };
  halves(t32, 256);
  for (uint64_t& v : t64) v = g.next();
  halves(buffer, 64);

  const I m255 = _mm512_set1_epi32(255), m127 = _mm512_set1_epi64(127), m63 = _mm512_set1_epi32(63);
  h.run(p, [&] {
    const Mask16 k16 = h.mask(_mm512_cmpgt_epi32_mask(x, y), 16);
    const Mask64 k64 = h.mask(_mm512_cmplt_epu8_mask(x, y), 64);
    const Mask8 k8 = h.mask(_mm512_cmpgt_epi64_mask(x, z), 8);
    const Mask32 k32 = h.mask(_mm512_movepi16_mask(z), 32);
    const Mask16 kz = h.mask(_mm512_movepi32_mask(y), 16);
    const Mask16 kx = h.mask(kxor16(k16, kz), 16);
    h.res(_mm512_mask_add_epi32(x, k16, y, z));
    h.res(_mm512_maskz_sub_epi32(kx, x, y));
    h.res(_mm512_mask_adds_epu8(y, k64, x, z));
    h.res(_mm512_maskz_subs_epu8(k64, z, x));
    h.res(_mm512_mask_add_epi16(z, k32, x, y));
    h.res(_mm512_mullo_epi64(x, y));
    h.res(_mm512_maskz_mullo_epi32(k16, x, z));
    h.res(_mm512_mullo_epi16(x, y));
    h.res(_mm512_maddubs_epi16(x, y));
    h.res(_mm512_shuffle_epi8(x, y));
    h.res(_mm512_ternarylogic_epi64(x, y, z, 0x96));
    h.res(_mm512_ternarylogic_epi32(x, y, z, 0xE8));
    h.res(_mm512_mask_ternarylogic_epi32(x, kx, y, z, 0xCA));
    h.res(_mm512_permutex2var_epi32(x, y, z));
    h.res(_mm512_permutex2var_epi16(y, z, x));
    h.res(_mm512_mask_compress_epi32(y, k16, x));
    h.res(_mm512_maskz_compress_epi64(k8, z));
    const __m256i xl = _mm512_castsi512_si256(x), yl = _mm512_castsi512_si256(y), zl = _mm512_castsi512_si256(z);
    const __m256i yh = _mm512_extracti64x4_epi64(y, 1);
    h.res256(_mm256_mask_add_epi32(xl, static_cast<Mask8>(k16), yl, zl));
    h.res256(_mm256_maskz_expand_epi32(static_cast<Mask8>(k16 >> 8), yh));
    h.res256(_mm256_maskz_permutex2var_epi16(static_cast<Mask16>(k32), xl, zl, yh));
    h.res128(_mm_mask_ternarylogic_epi64(_mm512_castsi512_si128(z), static_cast<Mask8>(k8 & 3),
                                         _mm512_castsi512_si128(x), _mm512_castsi512_si128(y), 0x6C));
    h.res128(_mm_maskz_adds_epi8(static_cast<Mask16>(k64), _mm512_castsi512_si128(x), _mm512_castsi512_si128(y)));
    h.res(gather32(_mm512_and_si512(x, m255), t32));
    h.res(mask_gather64(y, k8, _mm512_and_si512(z, m127), t64));
    scatter32(buffer, _mm512_and_si512(y, m63), x);
    mask_scatter32(buffer, kx, _mm512_srli_epi32(z, 26), y);
    for (unsigned q = 0; q < 4; ++q) h.res(_mm512_load_si512(&buffer[16 * q]));
    x = xorshift(x);
    y = xorshift(y);
    z = xorshift(z);
  });
}

} // namespace

void KXSTRESS_BLOCK512_PASS(avx512_extended)(BlockPass& p) { with_seam<extended_body<false>, extended_body<true>>(p); }

} // namespace kxstress::check
