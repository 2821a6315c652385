// The AVX2 double-precision pass with FMA: 256-bit packed double multiply,
// add and fused multiply-add, the VEX scalar forms with vfmadd..sd,
// vxorpd, vpermpd for the lane rotation. Compiled for AVX2 and FMA;
// entered where the processor has both.
#include <immintrin.h>

#include "check/fp64/pass.h"

namespace kxstress::check {
namespace {

struct Avx2Pd {
  using F = __m256d;
  using S = __m128d;
  static constexpr unsigned kLanes = 4;

  static F load(const uint64_t* p) { return _mm256_loadu_pd(reinterpret_cast<const double*>(p)); }
  static void store(uint64_t* p, F v) { _mm256_storeu_pd(reinterpret_cast<double*>(p), v); }
  static F mul(F a, F b) { return _mm256_mul_pd(a, b); }
  static F add(F a, F b) { return _mm256_add_pd(a, b); }
  static F fma(F a, F b, F c) { return _mm256_fmadd_pd(a, b, c); }
  static F xor_f(F a, F b) { return _mm256_xor_pd(a, b); }
  static F rot1(F v) { return _mm256_permute4x64_pd(v, _MM_SHUFFLE(0, 3, 2, 1)); }

  static S load_s(uint64_t v) { return _mm_castsi128_pd(_mm_set_epi64x(0, static_cast<long long>(v))); }
  static S low(F v) { return _mm256_castpd256_pd128(v); }
  static S mul_s(S a, S b) { return _mm_mul_sd(a, b); }
  static S add_s(S a, S b) { return _mm_add_sd(a, b); }
  static S fma_s(S a, S b, S c) { return _mm_fmadd_sd(a, b, c); }
  static S xor_s(S a, S b) { return _mm_xor_pd(a, b); }
  static uint64_t lane0(S v) { return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_castpd_si128(v))); }
  static S with_lane0(S v, uint64_t bits) { return _mm_move_sd(v, load_s(bits)); }
};

} // namespace

void fp64_avx2_pass(Fp64Pass& p) { fp64_pass<Avx2Pd, true>(p); }

} // namespace kxstress::check
