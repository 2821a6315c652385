// The AVX double-precision pass: 256-bit packed double multiply and add,
// the VEX scalar forms, vperm2f128 and vshufpd for the lane rotation. AVX
// has no 256-bit integer instructions, so the digest slots live in two
// 128-bit halves. Compiled for AVX only; entered where the processor and
// the operating system have it.
#include <immintrin.h>

#include "check/fp64_pass.h"

namespace kxstress::check {
namespace {

struct Halves {
  __m128i lo, hi;
};

struct AvxPd {
  using F = __m256d;
  using S = __m128d;
  using D = Halves;
  static constexpr unsigned kLanes = 4;

  static F load(const uint64_t* p) { return _mm256_loadu_pd(reinterpret_cast<const double*>(p)); }
  static F set1(uint64_t v) { return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(v))); }
  static F zero() { return _mm256_setzero_pd(); }
  static F mul(F a, F b) { return _mm256_mul_pd(a, b); }
  static F add(F a, F b) { return _mm256_add_pd(a, b); }
  static F and_f(F a, F b) { return _mm256_and_pd(a, b); }
  static F xor_f(F a, F b) { return _mm256_xor_pd(a, b); }
  // [v1 v2 v3 v0]: lanes 0 and 2 from v, 1 and 3 from the swapped halves.
  static F rot1(F v) { return _mm256_shuffle_pd(v, _mm256_permute2f128_pd(v, v, 0x01), 0x5); }

  static S load_s(uint64_t v) { return _mm_castsi128_pd(_mm_set_epi64x(0, static_cast<long long>(v))); }
  static S low(F v) { return _mm256_castpd256_pd128(v); }
  static S mul_s(S a, S b) { return _mm_mul_sd(a, b); }
  static S add_s(S a, S b) { return _mm_add_sd(a, b); }
  static S and_s(S a, S b) { return _mm_and_pd(a, b); }
  static S xor_s(S a, S b) { return _mm_xor_pd(a, b); }
  static uint64_t lane0(S v) { return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_castpd_si128(v))); }
  static S with_lane0(S v, uint64_t bits) { return _mm_move_sd(v, load_s(bits)); }

  static D load_d(const uint64_t* p) {
    const __m128i* h = reinterpret_cast<const __m128i*>(p);
    return {_mm_loadu_si128(h), _mm_loadu_si128(h + 1)};
  }
  static void store_d(uint64_t* p, D v) {
    __m128i* h = reinterpret_cast<__m128i*>(p);
    _mm_storeu_si128(h, v.lo);
    _mm_storeu_si128(h + 1, v.hi);
  }
  static void fold(D& d, F r) {
    const __m128i rl = _mm_castpd_si128(_mm256_castpd256_pd128(r));
    const __m128i rh = _mm_castpd_si128(_mm256_extractf128_pd(r, 1));
    const __m128i tl = _mm_xor_si128(d.lo, rl), th = _mm_xor_si128(d.hi, rh);
    d.lo = _mm_add_epi64(tl, _mm_slli_epi64(tl, 7));
    d.hi = _mm_add_epi64(th, _mm_slli_epi64(th, 7));
  }
};

} // namespace

void fp64_avx_pass(Fp64Pass& p) { fp64_pass<AvxPd, false>(p); }

} // namespace kxstress::check
