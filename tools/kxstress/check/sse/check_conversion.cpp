#include "check/baseline.h"

// The conversion check: int32 and int64 to and from float and double, and
// float to and from double, under each MXCSR rounding mode, and the
// truncating forms. SSE2 is the baseline: plain x86-64 flags.
// Model: tests/check/sse/conversion_model.cpp.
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
#include "check/sse/conversion.h"
#include "check/sse/pass.h"
#include "check/sse/references_conversion.h"

namespace kxstress::check {
namespace {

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
  __m128i u = load128(p.start->u), v = load128(p.start->v), s = load128(p.start->p), t = load128(p.start->q);
  __m128i d[4];
  load_slots(p.start->d, d);
  const FaultSite at = fault_site<kInject>(p.fault, kConversionStepResults);
  const __m128i mask = mask_of(at);
  const uint32_t saved = _mm_getcsr();
  uint64_t step = 0;
  unsigned j = 0;
  auto fold = [&](__m128i r) {
    if constexpr (kInject)
      if (step == at.step && j == at.index) r = _mm_xor_si128(r, mask);
    fold_slot(d[j % 4], r);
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
    p.checkpoints[c] = reduce_slots(d);
  }
  _mm_setcsr(saved);
}

} // namespace

uint64_t conversion_seed(unsigned seed) { return 0xC0F7000000000000ull + seed; }

void make_conversion_start(uint64_t seed, ConversionStart& s) {
  StartDraws draw(seed);
  draw.generators(s.u), draw.generators(s.v), draw.generators(s.p), draw.generators(s.q);
  draw.slots(s.d);
}

void conversion_pass(ConversionPass& p) {
  run_body(p, [&](auto inject) { body<inject>(p); });
}

extern const Descriptor conversion_check{
    .name = "conversion",
    .unit = "conversion",
    .references = kFromModel,
    .gate = sse2_gate,
    .seeds = kConversionSeeds,
    .results = kCheckpoints * kConversionSteps * kConversionStepResults,
    .result_bits = 128,
    .pass = &catalogue_pass<conversion_seed, make_conversion_start, conversion_pass, kConversionSteps>,
    .reference = kConversionReferences,
    .covers = "cvtps2dq, cvtdq2ps, cvtpd2dq, cvtpd2ps, cvtsi2sd/ss, cvtsd2si, cvtss2si under 4 modes; cvtt*; cvtdq2pd, "
              "cvtps2pd"};

} // namespace kxstress::check
