/*
 * Supplies the two-lane operations for the shared pass template and instantiates it unfused, so
 * x1's multiply and add round separately and each count as a result. Vector results enter the
 * digest through fold; scalar ones leave the register through lane0 and are folded as plain
 * integers by the template.
 */
#include "check/baseline.h"

// The SSE2 double-precision pass: 128-bit packed and scalar double
// multiply and add (SSE2 has no fused form), shufpd for the lane move.
// Plain x86-64 flags: SSE2 is the baseline.
#include <emmintrin.h>

#include "check/fp64_pass.h"

namespace kxstress::check {
namespace {

struct Sse2Pd {
  using F = __m128d;
  using S = __m128d;
  using D = __m128i;
  static constexpr unsigned kLanes = 2;

  static F load(const uint64_t* p) { return _mm_loadu_pd(reinterpret_cast<const double*>(p)); }
  static F set1(uint64_t v) { return _mm_castsi128_pd(_mm_set1_epi64x(static_cast<long long>(v))); }
  static F zero() { return _mm_setzero_pd(); }
  static F mul(F a, F b) { return _mm_mul_pd(a, b); }
  static F add(F a, F b) { return _mm_add_pd(a, b); }
  static F and_f(F a, F b) { return _mm_and_pd(a, b); }
  static F xor_f(F a, F b) { return _mm_xor_pd(a, b); }
  // With two lanes the rotation is a swap: control 1 puts lane 1 first and lane 0 second.
  static F rot1(F v) { return _mm_shuffle_pd(v, v, 1); }

  static S load_s(uint64_t v) { return _mm_castsi128_pd(_mm_set_epi64x(0, static_cast<long long>(v))); }
  // Lane 1 comes along; the template's mask, zero there, clears it before the scalar xor.
  static S low(F v) { return v; }
  static S mul_s(S a, S b) { return _mm_mul_sd(a, b); }
  static S add_s(S a, S b) { return _mm_add_sd(a, b); }
  static S and_s(S a, S b) { return _mm_and_pd(a, b); }
  static S xor_s(S a, S b) { return _mm_xor_pd(a, b); }
  static uint64_t lane0(S v) { return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_castpd_si128(v))); }
  static S with_lane0(S v, uint64_t bits) { return _mm_move_sd(v, load_s(bits)); }

  static D load_d(const uint64_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store_d(uint64_t* p, D v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  // Each lane becomes t * 129 modulo 2^64: d = 1 and r = 2 give t = 3, then 387. The factor is
  // odd, so different results leave different slots.
  static void fold(D& d, F r) {
    const D t = _mm_xor_si128(d, _mm_castpd_si128(r));
    d = _mm_add_epi64(t, _mm_slli_epi64(t, 7));
  }
};

} // namespace

void fp64_sse2_pass(Fp64Pass& p) { fp64_pass<Sse2Pd, false>(p); }

} // namespace kxstress::check
