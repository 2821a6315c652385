// The aes-vaes512 check's pass: VAES's 512-bit rounds, four blocks to an
// instruction. Compiled with AVX-512F, AES and VAES, which the gate tests.
//
// The same pass as the aes check's (pass_aes.h), from the same start and
// with the same digest, so all three forms pin the same references: stream
// s is 128-bit lane s of one 512-bit register, and its digest slot is lane
// s of another. The results are the 512-bit rounds, numbered 0..19.
//
// Built a second time with KXSTRESS_CHECK_PORTABLE over SIMDe, so the tests
// and the detection bench run it on processors without AVX-512. SIMDe has
// no VAES: there each 512-bit round is four AES-NI rounds, one per lane.
#ifdef KXSTRESS_CHECK_PORTABLE
#  include "check/baseline.h"
#  include <wmmintrin.h>
#endif
#include "check/avx512_intrinsics.h"

#include "check/crypto/pass_aes.h"

namespace kxstress::check {
namespace {

#ifdef KXSTRESS_CHECK_PORTABLE
// One AES-NI round on each 128-bit lane: the 512-bit round's definition.
template <__m128i (*kRound)(__m128i, __m128i)> I lanes(I x, I k) {
  alignas(64) uint64_t a[8], b[8];
  _mm512_store_si512(a, x);
  _mm512_store_si512(b, k);
  for (unsigned l = 0; l < 4; ++l) {
    const __m128i r = kRound(_mm_load_si128(reinterpret_cast<const __m128i*>(&a[2 * l])),
                             _mm_load_si128(reinterpret_cast<const __m128i*>(&b[2 * l])));
    _mm_store_si128(reinterpret_cast<__m128i*>(&a[2 * l]), r);
  }
  return _mm512_load_si512(a);
}
__m128i enc128(__m128i x, __m128i k) { return _mm_aesenc_si128(x, k); }
__m128i enclast128(__m128i x, __m128i k) { return _mm_aesenclast_si128(x, k); }
__m128i dec128(__m128i x, __m128i k) { return _mm_aesdec_si128(x, k); }
__m128i declast128(__m128i x, __m128i k) { return _mm_aesdeclast_si128(x, k); }
#endif

struct Vaes512 : Lanes512 {
  static constexpr uint64_t kBlockResults = kVaes512BlockResults;

  // Four 128-bit lanes, lane 0 lowest.
  static R join(const __m128i* v) {
    alignas(64) uint64_t w[8];
    for (unsigned s = 0; s < 4; ++s) _mm_store_si128(reinterpret_cast<__m128i*>(&w[2 * s]), v[s]);
    return _mm512_load_si512(w);
  }
  static void split(R v, __m128i* out) {
    alignas(64) uint64_t w[8];
    _mm512_store_si512(w, v);
    for (unsigned s = 0; s < 4; ++s) out[s] = _mm_load_si128(reinterpret_cast<const __m128i*>(&w[2 * s]));
  }
  static unsigned mismatches(R a, R b) {
    const unsigned same = _mm512_cmpeq_epi64_mask(a, b);
    unsigned n = 0;
    for (unsigned s = 0; s < 4; ++s) n += ((same >> (2 * s)) & 3u) != 3u;
    return n;
  }

#ifdef KXSTRESS_CHECK_PORTABLE
  static R enc(R x, R k) { return lanes<enc128>(x, k); }
  static R enclast(R x, R k) { return lanes<enclast128>(x, k); }
  static R dec(R x, R k) { return lanes<dec128>(x, k); }
  static R declast(R x, R k) { return lanes<declast128>(x, k); }
#else
  static R enc(R x, R k) { return _mm512_aesenc_epi128(x, k); }
  static R enclast(R x, R k) { return _mm512_aesenclast_epi128(x, k); }
  static R dec(R x, R k) { return _mm512_aesdec_epi128(x, k); }
  static R declast(R x, R k) { return _mm512_aesdeclast_epi128(x, k); }
#endif
};

} // namespace

void KXSTRESS_BLOCK512_PASS(aes_vaes512)(BlockPass& p) { aes_pass<Vaes512>(p); }

} // namespace kxstress::check
