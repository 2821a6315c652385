#include "check/baseline.h"

// The SSE2 double-precision pass: 128-bit packed and scalar double
// multiply and add (SSE2 has no fused form), xorpd, shufpd for the lane
// rotation.
// Plain x86-64 flags: SSE2 is the baseline.
#include <emmintrin.h>

#include "check/fp64/pass.h"

namespace kxstress::check {
namespace {

struct Sse2Pd {
  using F = __m128d;
  using S = __m128d;
  static constexpr unsigned kLanes = 2;

  static F load(const uint64_t* p) { return _mm_loadu_pd(reinterpret_cast<const double*>(p)); }
  static void store(uint64_t* p, F v) { _mm_storeu_pd(reinterpret_cast<double*>(p), v); }
  static F mul(F a, F b) { return _mm_mul_pd(a, b); }
  static F add(F a, F b) { return _mm_add_pd(a, b); }
  static F xor_f(F a, F b) { return _mm_xor_pd(a, b); }
  static F rot1(F v) { return _mm_shuffle_pd(v, v, 1); }

  static S load_s(uint64_t v) { return _mm_castsi128_pd(_mm_set_epi64x(0, static_cast<long long>(v))); }
  static S low(F v) { return v; }
  static S mul_s(S a, S b) { return _mm_mul_sd(a, b); }
  static S add_s(S a, S b) { return _mm_add_sd(a, b); }
  static S xor_s(S a, S b) { return _mm_xor_pd(a, b); }
  static uint64_t lane0(S v) { return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_castpd_si128(v))); }
  static S with_lane0(S v, uint64_t bits) { return _mm_move_sd(v, load_s(bits)); }
};

} // namespace

void fp64_sse2_pass(Fp64Pass& p) { fp64_pass<Sse2Pd, false>(p); }

} // namespace kxstress::check
