#include "check/baseline.h"

// The clmul check's pass: PCLMULQDQ in its four operand selections.
// Compiled with PCLMUL (and the SSE2 beneath it), which the gate tests.
//
// The pass (clmul_pass.h) on one stream to a register.
#include <wmmintrin.h>

#include "check/clmul_pass.h"

namespace kxstress::check {
namespace {

struct Pclmul {
  using R = __m128i;
  static constexpr unsigned kLanes = 1;

  static R load(const uint64_t* p) { return _mm_loadu_si128(reinterpret_cast<const R*>(p)); }
  static void store(uint64_t* p, R v) { _mm_storeu_si128(reinterpret_cast<R*>(p), v); }
  static R xor_(R a, R b) { return _mm_xor_si128(a, b); }
  static R add64(R a, R b) { return _mm_add_epi64(a, b); }
  template <int N> static R slli64(R a) { return _mm_slli_epi64(a, N); }
  template <int N> static R srli64(R a) { return _mm_srli_epi64(a, N); }
  template <int kImm> static R clmul(R a, R b) { return _mm_clmulepi64_si128(a, b, kImm); }
};

} // namespace

void clmul_pass(BlockPass& p) { run_clmul<Pclmul>(p); }

} // namespace kxstress::check
