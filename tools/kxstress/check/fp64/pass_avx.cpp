// The AVX double-precision pass: 256-bit packed double multiply and add,
// vxorpd, the VEX scalar forms, vperm2f128 and vshufpd for the lane
// rotation. Compiled for AVX only; entered where the processor and the
// operating system have it.
#include <immintrin.h>

#include "check/fp64/pass.h"

namespace kxstress::check {
namespace {

struct AvxPd {
  using F = __m256d;
  using S = __m128d;
  static constexpr unsigned kLanes = 4;

  static F load(const uint64_t* p) { return _mm256_loadu_pd(reinterpret_cast<const double*>(p)); }
  static void store(uint64_t* p, F v) { _mm256_storeu_pd(reinterpret_cast<double*>(p), v); }
  static F mul(F a, F b) { return _mm256_mul_pd(a, b); }
  static F add(F a, F b) { return _mm256_add_pd(a, b); }
  static F xor_f(F a, F b) { return _mm256_xor_pd(a, b); }
  // [v1 v2 v3 v0]: lanes 0 and 2 from v, 1 and 3 from the swapped halves.
  static F rot1(F v) { return _mm256_shuffle_pd(v, _mm256_permute2f128_pd(v, v, 0x01), 0x5); }

  static S load_s(uint64_t v) { return _mm_castsi128_pd(_mm_set_epi64x(0, static_cast<long long>(v))); }
  static S low(F v) { return _mm256_castpd256_pd128(v); }
  static S mul_s(S a, S b) { return _mm_mul_sd(a, b); }
  static S add_s(S a, S b) { return _mm_add_sd(a, b); }
  static S xor_s(S a, S b) { return _mm_xor_pd(a, b); }
  static uint64_t lane0(S v) { return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_castpd_si128(v))); }
  static S with_lane0(S v, uint64_t bits) { return _mm_move_sd(v, load_s(bits)); }
};

} // namespace

void fp64_avx_pass(Fp64Pass& p) { fp64_pass<AvxPd, false>(p); }

} // namespace kxstress::check
