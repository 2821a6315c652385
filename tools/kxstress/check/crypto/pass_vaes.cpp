// The aes-vaes check's pass: VAES's 256-bit rounds, two blocks to an
// instruction. Compiled with VAES, AES and AVX2, which the gate tests.
//
// The same pass as the aes check's (pass_aes.h), from the same start and
// with the same digest, so both pin the same references: streams 2q and
// 2q + 1 share one 256-bit register (2q in the low half). The results are
// the 256-bit rounds, pair q's numbered q * 20 + j.
#include <immintrin.h>

#include "check/crypto/pass_aes.h"

namespace kxstress::check {
namespace {

struct Vaes256 : Lanes256 {
  static constexpr uint64_t kBlockResults = kVaesBlockResults;

  static R join(const __m128i* v) { return _mm256_inserti128_si256(_mm256_castsi128_si256(v[0]), v[1], 1); }
  static void split(R v, __m128i* out) {
    out[0] = _mm256_castsi256_si128(v);
    out[1] = _mm256_extracti128_si256(v, 1);
  }
  static unsigned mismatches(R a, R b) {
    const unsigned same = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b)));
    return ((same & 0xFFFFu) != 0xFFFFu) + ((same >> 16) != 0xFFFFu);
  }

  static R enc(R x, R k) { return _mm256_aesenc_epi128(x, k); }
  static R enclast(R x, R k) { return _mm256_aesenclast_epi128(x, k); }
  static R dec(R x, R k) { return _mm256_aesdec_epi128(x, k); }
  static R declast(R x, R k) { return _mm256_aesdeclast_epi128(x, k); }
};

} // namespace

void aes_vaes_pass(BlockPass& p) { aes_pass<Vaes256>(p); }

} // namespace kxstress::check
