#include "check/baseline.h"

// The aes check's pass: AES-NI key expansion, rounds and inverse mix
// columns. Compiled with AES (and the SSE2 beneath it), which the gate tests.
//
// The pass (pass_aes.h) on one stream to a register, every instruction
// among its results: stream s's are numbered s * 39 + j.
#include <wmmintrin.h>

#include "check/crypto/pass_aes.h"

namespace kxstress::check {
namespace {

struct AesNi : Lanes128 {
  static constexpr uint64_t kBlockResults = kAesBlockResults;

  static R join(const __m128i* v) { return v[0]; }
  static void split(R v, __m128i* out) { out[0] = v; }
  static unsigned mismatches(R a, R b) { return _mm_movemask_epi8(_mm_cmpeq_epi8(a, b)) != 0xFFFF; }

  static R enc(R x, R k) { return _mm_aesenc_si128(x, k); }
  static R enclast(R x, R k) { return _mm_aesenclast_si128(x, k); }
  static R dec(R x, R k) { return _mm_aesdec_si128(x, k); }
  static R declast(R x, R k) { return _mm_aesdeclast_si128(x, k); }
};

} // namespace

void aes_ni_pass(BlockPass& p) { aes_pass<AesNi>(p); }

} // namespace kxstress::check
