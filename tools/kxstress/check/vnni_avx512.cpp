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
#ifdef KXSTRESS_CHECK_PORTABLE
#  include "check/baseline.h"
#  define SIMDE_ENABLE_NATIVE_ALIASES
#  include <simde/x86/avx512.h>
#  define KXSTRESS_VNNI_PASS avx512_vnni_portable_pass
#else
#  if defined(__GNUC__) && !defined(__clang__)
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#  endif
#  include <immintrin.h>
#  define KXSTRESS_VNNI_PASS avx512_vnni_pass
#endif

#include "check/block_ops.h"

namespace kxstress::check {
namespace {

using I = __m512i;
#ifdef KXSTRESS_CHECK_PORTABLE
using Mask8 = simde__mmask8;
using Mask16 = simde__mmask16;
using Mask32 = simde__mmask32;
using Mask64 = simde__mmask64;
#else
using Mask8 = __mmask8;
using Mask16 = __mmask16;
using Mask32 = __mmask32;
using Mask64 = __mmask64;
#endif

I xorshift(I v) {
  v = _mm512_xor_si512(v, _mm512_slli_epi64(v, 13));
  v = _mm512_xor_si512(v, _mm512_srli_epi64(v, 7));
  return _mm512_xor_si512(v, _mm512_slli_epi64(v, 17));
}

template <bool kInject> void vnni_body(BlockPass& p) {
  Generator g(kAvx512VnniTag, p.seed);
  alignas(64) uint64_t w[32];
  for (uint64_t& x : w) x = g.next();
  I d[4];
  for (unsigned k = 0; k < 4; ++k) d[k] = _mm512_load_si512(&w[8 * k]);
  alignas(64) uint64_t o[3][8];
  for (auto& row : o)
    for (uint64_t& x : row) x = g.next() | 1;
  I x = _mm512_load_si512(o[0]), y = _mm512_load_si512(o[1]), z = _mm512_load_si512(o[2]);

  uint64_t bad_step = ~uint64_t{0}, bad_index = 0;
  unsigned bit = 0;
  if constexpr (kInject) {
    bad_step = p.fault->op / kAvx512VnniResults;
    bad_index = p.fault->op % kAvx512VnniResults;
    bit = p.fault->bit;
  }
  uint64_t step = 0;
  unsigned j = 0;
  auto hit = [&] { return kInject && step == bad_step && j == bad_index; };
  auto fold = [&](I r) {
    const I t = _mm512_xor_si512(d[j % 4], r);
    d[j % 4] = _mm512_add_epi64(t, _mm512_slli_epi64(t, 7));
    ++j;
  };
  auto res = [&](I r) {
    if (hit()) {
      alignas(64) uint64_t m[8] = {};
      m[(bit % 512) / 64] = uint64_t{1} << (bit % 64);
      r = _mm512_xor_si512(r, _mm512_load_si512(m));
    }
    fold(r);
    return r;
  };

  for (unsigned c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < p.blocks_per_checkpoint; ++i, ++step) {
      j = 0;
      Mask16 k = _mm512_cmpgt_epi32_mask(x, y);
      if (hit()) k = static_cast<Mask16>(k ^ (1u << (bit % 16)));
      fold(_mm512_set1_epi64(static_cast<long long>(k)));
      res(_mm512_dpbusd_epi32(x, y, z));
      res(_mm512_dpbusds_epi32(y, z, x));
      res(_mm512_dpwssd_epi32(z, x, y));
      res(_mm512_dpwssds_epi32(x, z, y));
      res(_mm512_mask_dpwssd_epi32(y, k, x, z));
      res(_mm512_maskz_dpbusds_epi32(k, z, y, x));
      x = xorshift(x);
      y = xorshift(y);
      z = xorshift(z);
    }
    for (unsigned q = 0; q < 4; ++q) _mm512_store_si512(&w[8 * q], d[q]);
    p.checkpoints[c] = reduce(w, 32);
  }
}

} // namespace

void KXSTRESS_VNNI_PASS(BlockPass& p) {
#ifdef KXSTRESS_INJECTION
  if (p.fault) {
    vnni_body<true>(p);
    return;
  }
#endif
  vnni_body<false>(p);
}

} // namespace kxstress::check
