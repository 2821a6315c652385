#include "check/baseline.h"

// The conversion check: int32 and int64 to and from float and double, and
// float to and from double, under each MXCSR rounding mode, and the
// truncating forms. SSE2 is the baseline: plain x86-64 flags.
//
// One step: the generators (xorshift: 32-bit lanes x ^= x << 13, >> 17,
// << 5; 64-bit lanes x ^= x << 13, >> 7, << 17) step once, then
//   f: four floats, mantissa from u, exponent 127 - 2 + (u >> 23) % 32, the
//      sign from u's top bit: |f| in [0.25, 2^30)
//   h: two doubles from p, exponent 1023 - 2 + (p >> 52) % 32, sign p's top
//   g: two doubles from p rotated by 32, exponent 1023 - 2 + (.. >> 52) % 64
//   i: four int32 from v;  k: two int64 from q
// Then, for rounding modes 0..3 (nearest, down, up, toward zero) in order:
//   cvtps2dq(f), cvtdq2ps(i), cvtpd2dq(h), cvtpd2ps(g), cvtsi2sd(0, k0),
//   cvtsi2ss(0, k1), cvtsd2si64(g0), cvtss2si32(f0)
// and under round to nearest: cvttps2dq(f), cvttpd2dq(h), cvttsd2si64(g1),
// cvttss2si64(f1), cvtdq2pd(i), cvtps2pd(f). Each result is a 128-bit
// vector (an integer result in its low 64 bits, the rest zero) folded into
// digest slot (index % 4) per 64-bit lane as t = d ^ r; d = t + (t << 7).
#include <emmintrin.h>

#include "check/catalogue.h"
#include "check/conversion.h"
#include "check/conversion_references.h"
#include "check/digest.h"

namespace kxstress::check {
namespace {

inline __m128i xs32(__m128i x) {
  x = _mm_xor_si128(x, _mm_slli_epi32(x, 13));
  x = _mm_xor_si128(x, _mm_srli_epi32(x, 17));
  return _mm_xor_si128(x, _mm_slli_epi32(x, 5));
}
inline __m128i xs64(__m128i x) {
  x = _mm_xor_si128(x, _mm_slli_epi64(x, 13));
  x = _mm_xor_si128(x, _mm_srli_epi64(x, 7));
  return _mm_xor_si128(x, _mm_slli_epi64(x, 17));
}
inline __m128 float_of(__m128i w) {
  const __m128i keep = _mm_set1_epi32(static_cast<int>(0x807FFFFFu)); // sign and mantissa
  const __m128i e = _mm_slli_epi32(
      _mm_add_epi32(_mm_and_si128(_mm_srli_epi32(w, 23), _mm_set1_epi32(31)), _mm_set1_epi32(127 - 2)), 23);
  return _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(w, keep), e));
}
inline __m128d double_of(__m128i w, int range) {
  const __m128i keep = _mm_set1_epi64x(static_cast<long long>(0x800FFFFFFFFFFFFFull));
  const __m128i e = _mm_slli_epi64(
      _mm_add_epi64(_mm_and_si128(_mm_srli_epi64(w, 52), _mm_set1_epi64x(range - 1)), _mm_set1_epi64x(1023 - 2)), 52);
  return _mm_castsi128_pd(_mm_or_si128(_mm_and_si128(w, keep), e));
}
inline __m128i rot32(__m128i w) { return _mm_or_si128(_mm_slli_epi64(w, 32), _mm_srli_epi64(w, 32)); }
inline __m128i low64(int64_t v) { return _mm_set_epi64x(0, v); }

template <bool kInject> void body(ConversionPass& p) {
  __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.start->u));
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.start->v));
  __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.start->p));
  __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.start->q));
  __m128i d[4];
  for (int k = 0; k < 4; ++k) d[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.start->d[k]));
  uint64_t bad_step = ~uint64_t{0}, bad_index = 0;
  __m128i mask = _mm_setzero_si128();
  if constexpr (kInject) {
    bad_step = p.fault->op / kConversionStepResults, bad_index = p.fault->op % kConversionStepResults;
    uint64_t m[2] = {};
    m[(p.fault->bit / 64) % 2] = uint64_t{1} << (p.fault->bit % 64);
    mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
  }
  const uint32_t saved = _mm_getcsr();
  uint64_t step = 0;
  unsigned j = 0;
  auto fold = [&](__m128i r) {
    if constexpr (kInject)
      if (step == bad_step && j == bad_index) r = _mm_xor_si128(r, mask);
    const __m128i x = _mm_xor_si128(d[j % 4], r);
    d[j % 4] = _mm_add_epi64(x, _mm_slli_epi64(x, 7));
    ++j;
  };
  const __m128d zd = _mm_setzero_pd();
  const __m128 zf = _mm_setzero_ps();
  for (unsigned c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < p.steps_per_checkpoint; ++i, ++step) {
      u = xs32(u), v = xs32(v), s = xs64(s), t = xs64(t);
      __m128 f = float_of(u);
      __m128d h = double_of(s, 32), g = double_of(rot32(s), 64);
      __m128i n32 = v;
      alignas(16) int64_t k[2];
      _mm_store_si128(reinterpret_cast<__m128i*>(k), t);
      j = 0;
      for (uint32_t rc = 0; rc < 4; ++rc) {
        _mm_setcsr(0x1F80u | (rc << 13));
        // The conversions depend on the mode the compiler cannot see: make
        // each operand new after every change, so none is computed once.
        __asm__ volatile("" : "+x"(f), "+x"(h), "+x"(g), "+x"(n32), "+r"(k[0]), "+r"(k[1]));
        fold(_mm_cvtps_epi32(f));
        fold(_mm_castps_si128(_mm_cvtepi32_ps(n32)));
        fold(_mm_cvtpd_epi32(h));
        fold(_mm_castps_si128(_mm_cvtpd_ps(g)));
        fold(_mm_castpd_si128(_mm_cvtsi64_sd(zd, k[0])));
        fold(_mm_castps_si128(_mm_cvtsi64_ss(zf, k[1])));
        fold(low64(_mm_cvtsd_si64(g)));
        fold(low64(_mm_cvtss_si32(f)));
      }
      _mm_setcsr(0x1F80u);
      fold(_mm_cvttps_epi32(f));
      fold(_mm_cvttpd_epi32(h));
      fold(low64(_mm_cvttsd_si64(_mm_unpackhi_pd(g, g))));
      fold(low64(_mm_cvttss_si64(_mm_shuffle_ps(f, f, 1))));
      fold(_mm_castpd_si128(_mm_cvtepi32_pd(n32)));
      fold(_mm_castpd_si128(_mm_cvtps_pd(f)));
    }
    uint64_t w[8];
    for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 2 * k), d[k]);
    p.checkpoints[c] = reduce(w, 8);
  }
  _mm_setcsr(saved);
}

void check_pass(unsigned seed, const Fault* fault, Result& out) {
  ConversionStart start;
  make_conversion_start(conversion_seed(seed), start);
  ConversionPass p{&start, kConversionSteps, fault, {}};
  conversion_pass(p);
  for (unsigned c = 0; c < kCheckpoints; ++c) out.checkpoints[c] = p.checkpoints[c];
}

std::string gate(const platform::Features& f) { return platform::lacks(f.sse2, "SSE2"); }

} // namespace

uint64_t conversion_seed(unsigned seed) { return 0xC0F7000000000000ull + seed; }

void make_conversion_start(uint64_t seed, ConversionStart& s) {
  uint64_t state = seed;
  auto next = [&] { return mix64(state += 0x9E3779B97F4A7C15ull); };
  for (auto& w : s.u) w = static_cast<uint32_t>(next()) | 1;
  for (auto& w : s.v) w = static_cast<uint32_t>(next()) | 1;
  for (auto& w : s.p) w = next() | 1;
  for (auto& w : s.q) w = next() | 1;
  for (auto& row : s.d)
    for (auto& w : row) w = next();
}

void conversion_pass(ConversionPass& p) {
#ifdef KXSTRESS_INJECTION
  if (p.fault) {
    body<true>(p);
    return;
  }
#endif
  body<false>(p);
}

extern const Descriptor conversion_check{
    "conversion",
    "conversion",
    kFromModel,
    gate,
    kConversionSeeds,
    kCheckpoints* kConversionSteps* kConversionStepResults,
    128,
    &check_pass,
    kConversionReferences,
    nullptr,
    0,
    "cvtps2dq, cvtdq2ps, cvtpd2dq, cvtpd2ps, cvtsi2sd/ss, cvtsd2si, cvtss2si under 4 modes; cvtt*; cvtdq2pd, cvtps2pd"};

} // namespace kxstress::check
