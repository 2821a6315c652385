#include "check/baseline.h"

// The divide-sqrt check: divps, sqrtps, divss, sqrtss, divpd, sqrtpd, divsd
// and sqrtsd, which are correctly rounded, so every result is exact and
// pinned. SSE2 is the baseline: plain x86-64 flags.
// Model: tests/check/sse/divide_sqrt_model.cpp.
//
// One step: the operand generator (xorshift on four 32-bit lanes u, v and
// two 64-bit lanes p, q: x ^= x << 13; x ^= x >> 17; x ^= x << 5 for the
// 32-bit lanes, x ^= x << 13; x ^= x >> 7; x ^= x << 17 for the 64-bit
// ones) makes floats a, b and doubles e, f with random mantissas and
// exponents in [-8, 7] (float: bits 23..26 of the word; double: bits
// 52..55), then the results, in order:
//   0 a / b   1 sqrt(a)   2 divss(a, b)   3 sqrtss(b) into a (upper from a)
//   4 e / f   5 sqrt(e)   6 divsd(e, f)   7 sqrtsd(f) into e (upper from e)
// each a 128-bit vector folded into digest slot (index % 4) per 64-bit lane
// as t = d ^ r; d = t + (t << 7). Operands and results stay normal.
#include <emmintrin.h>

#include "check/catalogue.h"
#include "check/sse/divide_sqrt.h"
#include "check/sse/pass.h"
#include "check/sse/references_divide_sqrt.h"

namespace kxstress::check {
namespace {

// Mantissa from the word, exponent 127 - 8 + bits 23..26.
inline __m128 float_of(__m128i w) {
  const __m128i mant = _mm_and_si128(w, _mm_set1_epi32(0x007FFFFF));
  const __m128i e = _mm_slli_epi32(
      _mm_add_epi32(_mm_and_si128(_mm_srli_epi32(w, 23), _mm_set1_epi32(15)), _mm_set1_epi32(127 - 8)), 23);
  return _mm_castsi128_ps(_mm_or_si128(mant, e));
}
inline __m128d double_of(__m128i w) {
  const __m128i mant = _mm_and_si128(w, _mm_set1_epi64x(0x000FFFFFFFFFFFFFll));
  const __m128i e = _mm_slli_epi64(
      _mm_add_epi64(_mm_and_si128(_mm_srli_epi64(w, 52), _mm_set1_epi64x(15)), _mm_set1_epi64x(1023 - 8)), 52);
  return _mm_castsi128_pd(_mm_or_si128(mant, e));
}

template <bool kInject> void body(DivideSqrtPass& p) {
  __m128i u = load128(p.start->u), v = load128(p.start->v), s = load128(p.start->p), t = load128(p.start->q);
  __m128i d[4];
  load_slots(p.start->d, d);
  const FaultSite at = fault_site<kInject>(p.fault, kDivideSqrtStepResults);
  const __m128i mask = mask_of(at);
  uint64_t step = 0;
  auto fold = [&](unsigned j, __m128i r) {
    if constexpr (kInject)
      if (step == at.step && j == at.index) r = _mm_xor_si128(r, mask);
    fold_slot(d[j % 4], r);
  };
  for (unsigned c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < p.steps_per_checkpoint; ++i, ++step) {
      u = xs32(u), v = xs32(v), s = xs64(s), t = xs64(t);
      const __m128 a = float_of(u), b = float_of(v);
      const __m128d e = double_of(s), f = double_of(t);
      fold(0, _mm_castps_si128(_mm_div_ps(a, b)));
      fold(1, _mm_castps_si128(_mm_sqrt_ps(a)));
      fold(2, _mm_castps_si128(_mm_div_ss(a, b)));
      fold(3, _mm_castps_si128(_mm_sqrt_ss(_mm_move_ss(a, b))));
      fold(4, _mm_castpd_si128(_mm_div_pd(e, f)));
      fold(5, _mm_castpd_si128(_mm_sqrt_pd(e)));
      fold(6, _mm_castpd_si128(_mm_div_sd(e, f)));
      fold(7, _mm_castpd_si128(_mm_sqrt_sd(e, f)));
    }
    p.checkpoints[c] = reduce_slots(d);
  }
}

} // namespace

uint64_t divide_sqrt_seed(unsigned seed) { return 0xD1F5000000000000ull + seed; }

void make_divide_sqrt_start(uint64_t seed, DivideSqrtStart& s) {
  StartDraws draw(seed);
  draw.generators(s.u), draw.generators(s.v), draw.generators(s.p), draw.generators(s.q);
  draw.slots(s.d);
}

void divide_sqrt_pass(DivideSqrtPass& p) {
  run_body(p, [&](auto inject) { body<inject>(p); });
}

extern const Descriptor divide_sqrt_check{
    .name = "divide-sqrt",
    .unit = "divide-sqrt",
    .references = kFromModel,
    .gate = sse2_gate,
    .seeds = kDivideSqrtSeeds,
    .results = kCheckpoints * kDivideSqrtSteps * kDivideSqrtStepResults,
    .result_bits = 128,
    .pass = &catalogue_pass<divide_sqrt_seed, make_divide_sqrt_start, divide_sqrt_pass, kDivideSqrtSteps>,
    .reference = kDivideSqrtReferences,
    .covers = "divps, sqrtps, divss, sqrtss, divpd, sqrtpd, divsd, sqrtsd"};

} // namespace kxstress::check
