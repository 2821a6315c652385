// The avx512-vnni check's pass: AVX-512 VNNI's dot products, wrapping and
// saturating, bytes and words, with a merging and a zeroing mask. Compiled
// with AVX-512F and VNNI, which the gate tests.
//
// Built a second time with KXSTRESS_CHECK_PORTABLE over SIMDe's portable
// intrinsics, so the tests and the detection bench run it anywhere.
//
// From the generator's start (block_pass.h): the digest, four slots of one
// 512-bit register, then X, Y and Z (eight draws each, lowest bit set).
// Each step, in this order:
//   0  k = cmpgt32(X, Y), a 16-bit mask
//   1  dpbusd(X; Y unsigned bytes, Z signed bytes)     wrapping
//   2  dpbusds(Y; Z, X)                                 saturating
//   3  dpwssd(Z; X, Y)                                  wrapping, words
//   4  dpwssds(X; Z, Y)                                 saturating, words
//   5  dpwssd(Y merge k; X, Z)
//   6  dpbusds(zero k; Z, Y, X)
// folded as the vector-integer passes fold (the mask as its value in every
// 64-bit lane; a fault flips its `bit` modulo 16), then every 64-bit lane of
// X, Y and Z steps by xorshift (13, 7, 17).
#include "check/avx512/pass.h"

namespace kxstress::check {
namespace {

template <bool kInject> void vnni_body(BlockPass& p) {
  Generator g(kAvx512VnniTag, p.seed);
  Block512<kInject> h(g, p, kAvx512VnniResults);
  I x = operand(g), y = operand(g), z = operand(g);
  h.run(p, [&] {
    const Mask16 k = h.mask(_mm512_cmpgt_epi32_mask(x, y), 16);
    h.res(_mm512_dpbusd_epi32(x, y, z));
    h.res(_mm512_dpbusds_epi32(y, z, x));
    h.res(_mm512_dpwssd_epi32(z, x, y));
    h.res(_mm512_dpwssds_epi32(x, z, y));
    h.res(_mm512_mask_dpwssd_epi32(y, k, x, z));
    h.res(_mm512_maskz_dpbusds_epi32(k, z, y, x));
    x = xorshift(x);
    y = xorshift(y);
    z = xorshift(z);
  });
}

} // namespace

void KXSTRESS_BLOCK512_PASS(avx512_vnni)(BlockPass& p) { with_seam<vnni_body<false>, vnni_body<true>>(p); }

} // namespace kxstress::check
