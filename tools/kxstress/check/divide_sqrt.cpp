#include "check/baseline.h"

// The divide-sqrt check: divps, sqrtps, divss, sqrtss, divpd, sqrtpd, divsd
// and sqrtsd, which are correctly rounded, so every result is exact and
// pinned. SSE2 is the baseline: plain x86-64 flags.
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
#include "check/digest.h"
#include "check/divide_sqrt.h"
#include "check/divide_sqrt_references.h"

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
  __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.start->u));
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.start->v));
  __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.start->p));
  __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.start->q));
  __m128i d[4];
  for (int k = 0; k < 4; ++k) d[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.start->d[k]));
  uint64_t bad_step = ~uint64_t{0}, bad_index = 0;
  __m128i mask = _mm_setzero_si128();
  if constexpr (kInject) {
    bad_step = p.fault->op / kDivideSqrtStepResults, bad_index = p.fault->op % kDivideSqrtStepResults;
    uint64_t m[2] = {};
    m[(p.fault->bit / 64) % 2] = uint64_t{1} << (p.fault->bit % 64);
    mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
  }
  uint64_t step = 0;
  auto fold = [&](unsigned j, __m128i r) {
    if constexpr (kInject)
      if (step == bad_step && j == bad_index) r = _mm_xor_si128(r, mask);
    const __m128i x = _mm_xor_si128(d[j % 4], r);
    d[j % 4] = _mm_add_epi64(x, _mm_slli_epi64(x, 7));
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
    uint64_t w[8];
    for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 2 * k), d[k]);
    p.checkpoints[c] = reduce(w, 8);
  }
}

void check_pass(unsigned seed, const Fault* fault, Result& out) {
  DivideSqrtStart start;
  make_divide_sqrt_start(divide_sqrt_seed(seed), start);
  DivideSqrtPass p{&start, kDivideSqrtSteps, fault, {}};
  divide_sqrt_pass(p);
  for (unsigned c = 0; c < kCheckpoints; ++c) out.checkpoints[c] = p.checkpoints[c];
}

std::string gate(const platform::Features& f) { return platform::lacks(f.sse2, "SSE2"); }

} // namespace

uint64_t divide_sqrt_seed(unsigned seed) { return 0xD1F5000000000000ull + seed; }

void make_divide_sqrt_start(uint64_t seed, DivideSqrtStart& s) {
  uint64_t state = seed;
  auto next = [&] { return mix64(state += 0x9E3779B97F4A7C15ull); };
  for (auto& w : s.u) w = static_cast<uint32_t>(next()) | 1;
  for (auto& w : s.v) w = static_cast<uint32_t>(next()) | 1;
  for (auto& w : s.p) w = next() | 1;
  for (auto& w : s.q) w = next() | 1;
  for (auto& row : s.d)
    for (auto& w : row) w = next();
}

void divide_sqrt_pass(DivideSqrtPass& p) {
#ifdef KXSTRESS_INJECTION
  if (p.fault) {
    body<true>(p);
    return;
  }
#endif
  body<false>(p);
}

extern const Descriptor divide_sqrt_check{"divide-sqrt",
                                          "divide-sqrt",
                                          kFromModel,
                                          gate,
                                          kDivideSqrtSeeds,
                                          kCheckpoints* kDivideSqrtSteps* kDivideSqrtStepResults,
                                          128,
                                          &check_pass,
                                          kDivideSqrtReferences,
                                          nullptr,
                                          0,
                                          "divps, sqrtps, divss, sqrtss, divpd, sqrtpd, divsd, sqrtsd"};

} // namespace kxstress::check
