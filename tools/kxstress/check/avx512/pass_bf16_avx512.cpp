// The avx512-bf16 check's pass: AVX-512 BF16's conversions and dot product,
// with a merging and a zeroing mask. Compiled with AVX-512F and BF16, which
// the gate tests.
//
// Built a second time with KXSTRESS_CHECK_PORTABLE over SIMDe, so the tests
// and the detection bench run it anywhere. SIMDe has no conversion to
// bfloat16, and its dot product adds the even pair first and keeps
// denormals: there the three instructions are the element loops below,
// written from the instructions' definitions, and everything else is SIMDe.
//
// From the generator's start (block_pass.h): the digest, four slots of one
// 512-bit register, then X, Y, Z and W (eight draws each, lowest bit set).
// The float operands are bounded(X), bounded(Y), bounded(Z): each 32-bit
// lane with its exponent field replaced by 111 + (its bits 23..27), a
// normal float of magnitude 2^-16 up to 2^16, so no product, sum or
// cancellation of the dot products leaves the normal range; W's lanes are
// converted as they are (zeros, denormals, infinities and NaNs included).
// Each step, in this order:
//   0  k = cmpgt32(X, Y), a 16-bit mask
//   1  a = cvtne2ps2bf16(bounded(X), bounded(Y))   (Y's 16 in the low half)
//   2  b = cvtne2ps2bf16(bounded(Y), bounded(Z))
//   3  w = cvtneps2bf16(W), 256 bits
//   4  dpbf16ps(bounded(X); a, b)
//   5  dpbf16ps(bounded(Z) merge k; b, a)
//   6  dpbf16ps(zero k; bounded(Y); a, a)
// folded as the avx512-vnni pass folds (w zero-extended; a fault flips its
// `bit` modulo 256, the mask's modulo 16), then every 64-bit lane of X, Y,
// Z and W steps by xorshift (13, 7, 17).
#include "check/avx512/pass.h"
#ifdef KXSTRESS_CHECK_PORTABLE
#  include <cstring>
#endif

namespace kxstress::check {
namespace {

using F = __m512;
using H = __m256i;
#ifdef KXSTRESS_CHECK_PORTABLE
// The instructions' conversion: zeros and denormals to a zero of their
// sign, infinities truncated, NaNs truncated and made quiet, normal numbers
// rounded to nearest even by adding 0x7FFF plus the lowest kept bit.
uint16_t to_bf16(uint32_t x) {
  const uint32_t exponent = (x >> 23) & 0xFF, fraction = x & 0x7FFFFF;
  if (exponent == 0) return static_cast<uint16_t>((x >> 16) & 0x8000);
  if (exponent == 0xFF) return static_cast<uint16_t>((x >> 16) | (fraction != 0 ? 0x40 : 0));
  return static_cast<uint16_t>((x + 0x7FFF + ((x >> 16) & 1)) >> 16);
}

I cvt2(F hi, F lo) {
  alignas(64) uint32_t h[16], l[16];
  alignas(64) uint16_t r[32];
  _mm512_store_si512(h, _mm512_castps_si512(hi));
  _mm512_store_si512(l, _mm512_castps_si512(lo));
  for (unsigned i = 0; i < 16; ++i) {
    r[i] = to_bf16(l[i]);
    r[16 + i] = to_bf16(h[i]);
  }
  return _mm512_load_si512(r);
}

H cvt1(F v) {
  alignas(64) uint32_t x[16];
  alignas(32) uint16_t r[16];
  _mm512_store_si512(x, _mm512_castps_si512(v));
  for (unsigned i = 0; i < 16; ++i) r[i] = to_bf16(x[i]);
  return _mm256_load_si256(reinterpret_cast<const H*>(r));
}

float as_float(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}
// Denormals as a zero of their sign, in and out.
float flushed(float f) {
  const uint32_t b = bits_of(f);
  return (b & 0x7F800000u) == 0 ? as_float(b & 0x80000000u) : f;
}

// Per 32-bit lane: acc += a.odd * b.odd, then acc += a.even * b.even, each a
// single rounding. The product of two bfloat16 values is exact in a float
// while it stays normal, as this pass keeps it; a product and a sum in
// float is then the fused operation.
F dot(F acc, I a, I b) {
  alignas(64) float s[16];
  alignas(64) uint16_t x[32], y[32];
  _mm512_store_ps(s, acc);
  _mm512_store_si512(x, a);
  _mm512_store_si512(y, b);
  for (unsigned i = 0; i < 16; ++i) {
    float t = flushed(s[i]);
    for (int e = 1; e >= 0; --e) {
      const float p = flushed(as_float(uint32_t{x[2 * i + e]} << 16)) * flushed(as_float(uint32_t{y[2 * i + e]} << 16));
      t = flushed(t + p);
    }
    s[i] = t;
  }
  return _mm512_load_ps(s);
}
F dot_merge(F acc, Mask16 k, I a, I b) { return _mm512_mask_mov_ps(acc, k, dot(acc, a, b)); }
F dot_zero(Mask16 k, F acc, I a, I b) { return _mm512_maskz_mov_ps(k, dot(acc, a, b)); }
#else
I cvt2(F hi, F lo) { return reinterpret_cast<I>(_mm512_cvtne2ps_pbh(hi, lo)); }
H cvt1(F v) { return reinterpret_cast<H>(_mm512_cvtneps_pbh(v)); }
F dot(F acc, I a, I b) { return _mm512_dpbf16_ps(acc, reinterpret_cast<__m512bh>(a), reinterpret_cast<__m512bh>(b)); }
F dot_merge(F acc, Mask16 k, I a, I b) {
  return _mm512_mask_dpbf16_ps(acc, k, reinterpret_cast<__m512bh>(a), reinterpret_cast<__m512bh>(b));
}
F dot_zero(Mask16 k, F acc, I a, I b) {
  return _mm512_maskz_dpbf16_ps(k, acc, reinterpret_cast<__m512bh>(a), reinterpret_cast<__m512bh>(b));
}
#endif

// Exponent field 111 + bits 23..27: a normal float in [2^-16, 2^16).
F bounded(I v) {
  const I keep = _mm512_and_si512(v, _mm512_set1_epi32(static_cast<int>(0x807FFFFFu)));
  const I e = _mm512_and_si512(_mm512_srli_epi32(v, 23), _mm512_set1_epi32(31));
  const I exponent = _mm512_slli_epi32(_mm512_add_epi32(e, _mm512_set1_epi32(111)), 23);
  return _mm512_castsi512_ps(_mm512_or_si512(keep, exponent));
}

template <bool kInject> void bf16_body(BlockPass& p) {
  Generator g(kAvx512Bf16Tag, p.seed);
  Block512<kInject> h(g, p, kAvx512Bf16Results);
  I x = operand(g), y = operand(g), z = operand(g), wild = operand(g);
  auto resf = [&](F r) { return _mm512_castsi512_ps(h.res(_mm512_castps_si512(r))); };
  h.run(p, [&] {
    const Mask16 k = h.mask(_mm512_cmpgt_epi32_mask(x, y), 16);
    const F fx = bounded(x), fy = bounded(y), fz = bounded(z);
    const I a = h.res(cvt2(fx, fy));
    const I b = h.res(cvt2(fy, fz));
    h.res256(cvt1(_mm512_castsi512_ps(wild)));
    resf(dot(fx, a, b));
    resf(dot_merge(fz, k, b, a));
    resf(dot_zero(k, fy, a, a));
    x = xorshift(x);
    y = xorshift(y);
    z = xorshift(z);
    wild = xorshift(wild);
  });
}

} // namespace

void KXSTRESS_BLOCK512_PASS(avx512_bf16)(BlockPass& p) { with_seam<bf16_body<false>, bf16_body<true>>(p); }

} // namespace kxstress::check
