// The clmul-vpclmul512 check's pass: VPCLMULQDQ's 512-bit form, four
// 128-bit lanes to an instruction. Compiled with AVX-512F and VPCLMULQDQ,
// which the gate tests.
//
// The same pass as the clmul check's (clmul_pclmul.cpp), from the same start
// and with the same digest, so all three forms pin the same references:
// stream s is 128-bit lane s of one 512-bit register. The results are the
// four 512-bit products, imm 0x00, 0x01, 0x10 and 0x11 (numbered 0..3).
//
// Built a second time with KXSTRESS_CHECK_PORTABLE over SIMDe, so the tests
// and the detection bench run it on processors without AVX-512.
#ifdef KXSTRESS_CHECK_PORTABLE
#  include "check/baseline.h"
#  define SIMDE_ENABLE_NATIVE_ALIASES
#  include <simde/x86/avx512.h>
#  include <simde/x86/clmul.h>
#  define KXSTRESS_VPCLMUL512_PASS clmul_vpclmul512_portable_pass
#else
#  if defined(__GNUC__) && !defined(__clang__)
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#  endif
#  include <immintrin.h>
#  define KXSTRESS_VPCLMUL512_PASS clmul_vpclmul512_pass
#endif

#include "check/block_ops.h"

namespace kxstress::check {
namespace {

using I = __m512i;

I fold(I d, I r) {
  I t = _mm512_xor_si512(d, r);
  t = _mm512_add_epi64(t, _mm512_slli_epi64(t, 7));
  return _mm512_xor_si512(t, _mm512_srli_epi64(t, 29));
}

I xorshift(I x) {
  x = _mm512_xor_si512(x, _mm512_slli_epi64(x, 13));
  x = _mm512_xor_si512(x, _mm512_srli_epi64(x, 7));
  return _mm512_xor_si512(x, _mm512_slli_epi64(x, 17));
}

template <bool kInject> void vpclmul512_body(BlockPass& p) {
  static_assert(kClmulStreams == 4, "one stream per 128-bit lane");
  Generator g(kClmulTag, p.seed);
  Digest dw(g);
  I d = _mm512_loadu_si512(dw.w);
  alignas(64) uint64_t a[8], b[8];
  for (unsigned s = 0; s < kClmulStreams; ++s) {
    a[2 * s] = g.next() | 1;
    a[2 * s + 1] = g.next() | 1;
    b[2 * s] = g.next() | 1;
    b[2 * s + 1] = g.next() | 1;
  }
  I x = _mm512_loadu_si512(a), y = _mm512_loadu_si512(b);

  uint64_t bad_block = ~uint64_t{0}, bad_index = 0;
  I flip = _mm512_setzero_si512();
  if constexpr (kInject) {
    bad_block = p.fault->op / kVpclmul512BlockResults;
    bad_index = p.fault->op % kVpclmul512BlockResults;
    alignas(64) uint64_t m[8] = {};
    m[(p.fault->bit % 512) / 64] = uint64_t{1} << (p.fault->bit % 64);
    flip = _mm512_loadu_si512(m);
  }
  uint64_t block = 0;
  auto res = [&](unsigned j, I v) {
    if constexpr (kInject)
      if (block == bad_block && j == bad_index) v = _mm512_xor_si512(v, flip);
    return v;
  };

  for (unsigned c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < p.blocks_per_checkpoint; ++i, ++block) {
      const I p0 = res(0, _mm512_clmulepi64_epi128(x, y, 0x00));
      const I p1 = res(1, _mm512_clmulepi64_epi128(x, y, 0x01));
      const I p2 = res(2, _mm512_clmulepi64_epi128(x, y, 0x10));
      const I p3 = res(3, _mm512_clmulepi64_epi128(x, y, 0x11));
      d = fold(fold(fold(fold(d, p0), p1), p2), p3);
      x = xorshift(x);
      y = xorshift(y);
    }
    _mm512_storeu_si512(dw.w, d);
    p.checkpoints[c] = dw.checkpoint();
  }
}

} // namespace

void KXSTRESS_VPCLMUL512_PASS(BlockPass& p) {
#ifdef KXSTRESS_INJECTION
  if (p.fault) {
    vpclmul512_body<true>(p);
    return;
  }
#endif
  vpclmul512_body<false>(p);
}

} // namespace kxstress::check
