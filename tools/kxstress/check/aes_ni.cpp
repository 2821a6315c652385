#include "check/baseline.h"

// The aes check's pass: AES-NI key expansion, rounds and inverse mix
// columns. Compiled with AES (and the SSE2 beneath it), which the gate tests.
//
// The pass (aes_pass.h) on one stream to a register, every instruction
// among its results: stream s's are numbered s * 39 + j.
#include <wmmintrin.h>

#include "check/aes_pass.h"

namespace kxstress::check {
namespace {

struct AesNi {
  using R = __m128i;
  static constexpr unsigned kLanes = 1;
  static constexpr uint64_t kBlockResults = kAesBlockResults;

  static R load(const uint64_t* p) { return _mm_loadu_si128(reinterpret_cast<const R*>(p)); }
  static void store(uint64_t* p, R v) { _mm_storeu_si128(reinterpret_cast<R*>(p), v); }
  static R xor_(R a, R b) { return _mm_xor_si128(a, b); }
  static R add64(R a, R b) { return _mm_add_epi64(a, b); }
  template <int N> static R slli64(R a) { return _mm_slli_epi64(a, N); }
  template <int N> static R srli64(R a) { return _mm_srli_epi64(a, N); }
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
