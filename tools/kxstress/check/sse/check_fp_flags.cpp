#include "check/baseline.h"

// The fp-flags check: SSE's special values and its MXCSR flags. Every
// operation runs as ldmxcsr (flags clear), the instruction, stmxcsr, so the
// compiler can neither move it across a mode change nor fold it; the six
// flags it leaves (and EFLAGS after comiss/ucomiss) go into the digest with
// the result. SSE2 is the baseline: plain x86-64 flags (and no red zone,
// for pushfq).
// Model: tests/check/sse/fp_flags_model.cpp.
//
// Operands: a generator (xorshift64: x ^= x << 13, >> 7, << 17) steps once
// per operand; word r gives sign r >> 63, mantissa m = (r >> 4) masked to
// the fraction, x = (r >> 56) & 127, and by r & 15 (E: all-ones exponent,
// B: bias, q: the quiet bit, n: fraction bits):
//   0 zero; 1 infinity; 2 quiet NaN (q | m); 3 signalling NaN ((m & (q-1)) | 1);
//   4 denormal m | 1; 5 denormal (m >> x % n) | 1;
//   6 walking one: fraction 1 << x % n, exponent {0, 1, B, E-1}[(x >> 5) & 3];
//   7 exponent 1 + x % 4; 8 E-1 - x % 4; 9, 10: 1 + x % 64; 11: E-1 - x % 64;
//   12 B + 20 + x % 48 (the integer conversions' limits); 13-15 B - 32 + x % 64;
//   the fraction m where not given.
// One step (MXCSR 0x1F80 with, by step % 4, nothing, FTZ, DAZ, FTZ and DAZ)
// draws single a, b; double a, b; 4 single pairs (a0 b0 a1 b1 ..); 2 double pairs;
// then folds, in order:
//   addss subss mulss divss sqrtss(a) minss maxss comiss ucomiss
//   cvttss2si32(a) cvttss2si64(b) cvtss2si32(a) cvtss2sd(a), each as
//   {result zero-extended, flags | EFLAGS << 8} (comiss/ucomiss: result 0);
//   the same on the doubles with cvttsd2si32(a) cvttsd2si64(b) cvtsd2si64(a) cvtsd2ss(a);
//   addps subps mulps divps sqrtps(a) minps maxps cmpltps cmpeqps, each as
//   the 128-bit result and then {flags, 0}; the same in pd.
// Operation x op y is the instruction's first source x; flags = MXCSR & 0x3F,
// EFLAGS & 0x8D5. Each 128-bit result goes into digest slot (index % 4) per
// 64-bit lane as t = d ^ r; d = t + (t << 7).
#include <emmintrin.h>

#include "check/catalogue.h"
#include "check/sse/fp_flags.h"
#include "check/sse/pass.h"
#include "check/sse/references_fp_flags.h"

namespace kxstress::check {
namespace {

constexpr uint32_t kModes[4] = {0x1F80u, 0x9F80u, 0x1FC0u, 0x9FC0u};

inline uint64_t xs64(uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  return x ^ (x << 17);
}

// The operand of word r in a format of p significand bits and e exponent bits.
uint64_t operand(uint64_t r, unsigned p, unsigned e) {
  const uint64_t frac = (uint64_t{1} << (p - 1)) - 1, quiet = uint64_t{1} << (p - 2);
  const uint64_t sign = (r >> 63) << (p - 1 + e), m = (r >> 4) & frac;
  const unsigned x = static_cast<unsigned>(r >> 56) & 127, top = (1u << e) - 1, bias = top >> 1, n = p - 1;
  uint64_t ex = 0, fr = m;
  switch (r & 15) {
  case 0:
    fr = 0;
    break;
  case 1:
    ex = top, fr = 0;
    break;
  case 2:
    ex = top, fr = quiet | m;
    break;
  case 3:
    ex = top, fr = (m & (quiet - 1)) | 1;
    break;
  case 4:
    fr = m | 1;
    break;
  case 5:
    fr = (m >> (x % n)) | 1;
    break;
  case 6:
    ex = (x >> 5 & 3) == 0 ? 0 : (x >> 5 & 3) == 1 ? 1 : (x >> 5 & 3) == 2 ? bias : top - 1;
    fr = uint64_t{1} << (x % n);
    break;
  case 7:
    ex = 1 + x % 4;
    break;
  case 8:
    ex = top - 1 - x % 4;
    break;
  case 9:
  case 10:
    ex = 1 + x % 64;
    break;
  case 11:
    ex = top - 1 - x % 64;
    break;
  case 12:
    ex = bias + 20 + x % 48;
    break;
  default:
    ex = bias - 32 + x % 64;
    break;
  }
  return sign | (ex << n) | fr;
}

// x = x op y under csr; mx gets MXCSR after it.
#define KX_FP2(insn, x, y)                                                                                             \
  __asm__ volatile("ldmxcsr %[c]\n\t" insn " %[b], %[a]\n\tstmxcsr %[m]"                                               \
                   : [a] "+x"(x), [m] "=m"(mx)                                                                         \
                   : [b] "x"(y), [c] "m"(csr))
// r = op y (sqrt, conversions to a vector register).
#define KX_FP1(insn, r, y)                                                                                             \
  __asm__ volatile("ldmxcsr %[c]\n\t" insn " %[b], %[a]\n\tstmxcsr %[m]"                                               \
                   : [a] "=x"(r), [m] "=m"(mx)                                                                         \
                   : [b] "x"(y), [c] "m"(csr))
// i = op y to a general-purpose register (its width picks the form).
#define KX_FPI(insn, i, y)                                                                                             \
  __asm__ volatile("ldmxcsr %[c]\n\t" insn " %[b], %[a]\n\tstmxcsr %[m]"                                               \
                   : [a] "=r"(i), [m] "=m"(mx)                                                                         \
                   : [b] "x"(y), [c] "m"(csr))
// EFLAGS after comparing x with y.
#define KX_FPC(insn, e, x, y)                                                                                          \
  __asm__ volatile("ldmxcsr %[c]\n\t" insn " %[b], %[a]\n\tpushfq\n\tpopq %[f]\n\tstmxcsr %[m]"                        \
                   : [f] "=r"(e), [m] "=m"(mx)                                                                         \
                   : [a] "x"(x), [b] "x"(y), [c] "m"(csr)                                                              \
                   : "cc")

template <bool kInject> void body(FpFlagsPass& p) {
  uint64_t s = p.start->s, d[4][2];
  for (int k = 0; k < 4; ++k) d[k][0] = p.start->d[k][0], d[k][1] = p.start->d[k][1];
  const FaultSite at = fault_site<kInject>(p.fault, kFpFlagsStepResults);
  const uint32_t saved = _mm_getcsr();
  uint64_t step = 0;
  unsigned j = 0;
  auto fold = [&](uint64_t lo, uint64_t hi) {
    if constexpr (kInject)
      if (step == at.step && j == at.index) lo ^= at.mask[0], hi ^= at.mask[1];
    uint64_t t = d[j % 4][0] ^ lo;
    d[j % 4][0] = t + (t << 7);
    t = d[j % 4][1] ^ hi;
    d[j % 4][1] = t + (t << 7);
    ++j;
  };
  auto low32 = [](__m128 v) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_castps_si128(v))));
  };
  auto low64 = [](__m128d v) { return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_castpd_si128(v))); };
  auto fold128 = [&](__m128i v) {
    alignas(16) uint64_t w[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(w), v);
    fold(w[0], w[1]);
  };
  for (unsigned c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < p.steps_per_checkpoint; ++i, ++step) {
      const uint32_t csr = kModes[step % 4];
      uint32_t mx = 0;
      auto single = [&] { return static_cast<uint32_t>(operand(s = xs64(s), 24, 8)); };
      auto dbl = [&] { return operand(s = xs64(s), 53, 11); };
      const uint32_t fa = single(), fb = single();
      const uint64_t da = dbl(), db = dbl();
      alignas(16) uint32_t pa[4], pb[4];
      alignas(16) uint64_t qa[2], qb[2];
      for (int l = 0; l < 4; ++l) pa[l] = single(), pb[l] = single();
      for (int l = 0; l < 2; ++l) qa[l] = dbl(), qb[l] = dbl();
      j = 0;
      {
        const __m128 a = _mm_castsi128_ps(_mm_cvtsi32_si128(static_cast<int>(fa)));
        const __m128 b = _mm_castsi128_ps(_mm_cvtsi32_si128(static_cast<int>(fb)));
        auto two = [&](auto op) {
          __m128 r = a;
          op(r);
          fold(low32(r), mx & 0x3F);
        };
        two([&](__m128& r) { KX_FP2("addss", r, b); });
        two([&](__m128& r) { KX_FP2("subss", r, b); });
        two([&](__m128& r) { KX_FP2("mulss", r, b); });
        two([&](__m128& r) { KX_FP2("divss", r, b); });
        two([&](__m128& r) { KX_FP1("sqrtss", r, a); });
        two([&](__m128& r) { KX_FP2("minss", r, b); });
        two([&](__m128& r) { KX_FP2("maxss", r, b); });
        uint64_t e;
        KX_FPC("comiss", e, a, b);
        fold(0, (mx & 0x3F) | (e & 0x8D5) << 8);
        KX_FPC("ucomiss", e, a, b);
        fold(0, (mx & 0x3F) | (e & 0x8D5) << 8);
        uint32_t i32;
        uint64_t i64;
        KX_FPI("cvttss2si", i32, a);
        fold(i32, mx & 0x3F);
        KX_FPI("cvttss2si", i64, b);
        fold(i64, mx & 0x3F);
        KX_FPI("cvtss2si", i32, a);
        fold(i32, mx & 0x3F);
        __m128d w;
        KX_FP1("cvtss2sd", w, a);
        fold(low64(w), mx & 0x3F);
      }
      {
        const __m128d a = _mm_castsi128_pd(_mm_cvtsi64_si128(static_cast<long long>(da)));
        const __m128d b = _mm_castsi128_pd(_mm_cvtsi64_si128(static_cast<long long>(db)));
        auto two = [&](auto op) {
          __m128d r = a;
          op(r);
          fold(low64(r), mx & 0x3F);
        };
        two([&](__m128d& r) { KX_FP2("addsd", r, b); });
        two([&](__m128d& r) { KX_FP2("subsd", r, b); });
        two([&](__m128d& r) { KX_FP2("mulsd", r, b); });
        two([&](__m128d& r) { KX_FP2("divsd", r, b); });
        two([&](__m128d& r) { KX_FP1("sqrtsd", r, a); });
        two([&](__m128d& r) { KX_FP2("minsd", r, b); });
        two([&](__m128d& r) { KX_FP2("maxsd", r, b); });
        uint64_t e;
        KX_FPC("comisd", e, a, b);
        fold(0, (mx & 0x3F) | (e & 0x8D5) << 8);
        KX_FPC("ucomisd", e, a, b);
        fold(0, (mx & 0x3F) | (e & 0x8D5) << 8);
        uint32_t i32;
        uint64_t i64;
        KX_FPI("cvttsd2si", i32, a);
        fold(i32, mx & 0x3F);
        KX_FPI("cvttsd2si", i64, b);
        fold(i64, mx & 0x3F);
        KX_FPI("cvtsd2si", i64, a);
        fold(i64, mx & 0x3F);
        __m128 w;
        KX_FP1("cvtsd2ss", w, a);
        fold(low32(w), mx & 0x3F);
      }
      {
        const __m128 a = _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(pa)));
        const __m128 b = _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(pb)));
        auto two = [&](auto op) {
          __m128 r = a;
          op(r);
          fold128(_mm_castps_si128(r));
          fold(mx & 0x3F, 0);
        };
        two([&](__m128& r) { KX_FP2("addps", r, b); });
        two([&](__m128& r) { KX_FP2("subps", r, b); });
        two([&](__m128& r) { KX_FP2("mulps", r, b); });
        two([&](__m128& r) { KX_FP2("divps", r, b); });
        two([&](__m128& r) { KX_FP1("sqrtps", r, a); });
        two([&](__m128& r) { KX_FP2("minps", r, b); });
        two([&](__m128& r) { KX_FP2("maxps", r, b); });
        two([&](__m128& r) { KX_FP2("cmpltps", r, b); });
        two([&](__m128& r) { KX_FP2("cmpeqps", r, b); });
      }
      {
        const __m128d a = _mm_castsi128_pd(_mm_load_si128(reinterpret_cast<const __m128i*>(qa)));
        const __m128d b = _mm_castsi128_pd(_mm_load_si128(reinterpret_cast<const __m128i*>(qb)));
        auto two = [&](auto op) {
          __m128d r = a;
          op(r);
          fold128(_mm_castpd_si128(r));
          fold(mx & 0x3F, 0);
        };
        two([&](__m128d& r) { KX_FP2("addpd", r, b); });
        two([&](__m128d& r) { KX_FP2("subpd", r, b); });
        two([&](__m128d& r) { KX_FP2("mulpd", r, b); });
        two([&](__m128d& r) { KX_FP2("divpd", r, b); });
        two([&](__m128d& r) { KX_FP1("sqrtpd", r, a); });
        two([&](__m128d& r) { KX_FP2("minpd", r, b); });
        two([&](__m128d& r) { KX_FP2("maxpd", r, b); });
        two([&](__m128d& r) { KX_FP2("cmpltpd", r, b); });
        two([&](__m128d& r) { KX_FP2("cmpeqpd", r, b); });
      }
    }
    uint64_t w[8];
    for (int k = 0; k < 4; ++k) w[2 * k] = d[k][0], w[2 * k + 1] = d[k][1];
    p.checkpoints[c] = reduce(w, 8);
  }
  _mm_setcsr(saved);
}

#undef KX_FP2
#undef KX_FP1
#undef KX_FPI
#undef KX_FPC

} // namespace

uint64_t fp_flags_seed(unsigned seed) { return 0xF9F1A65000000000ull + seed; }

void make_fp_flags_start(uint64_t seed, FpFlagsStart& s) {
  StartDraws draw(seed);
  s.s = draw.generator();
  draw.slots(s.d);
}

void fp_flags_pass(FpFlagsPass& p) {
  run_body(p, [&](auto inject) { body<inject>(p); });
}

extern const Descriptor fp_flags_check{
    .name = "fp-flags",
    .unit = "fp-flags",
    .references = kFromModel,
    .gate = sse2_gate,
    .seeds = kFpFlagsSeeds,
    .results = kCheckpoints * kFpFlagsSteps * kFpFlagsStepResults,
    .result_bits = 128,
    .pass = &catalogue_pass<fp_flags_seed, make_fp_flags_start, fp_flags_pass, kFpFlagsSteps>,
    .reference = kFpFlagsReferences,
    .covers = "add, sub, mul, div, sqrt, min, max in ss/sd/ps/pd, comis/ucomis (EFLAGS), cmplt/cmpeq, cvtt/cvt to "
              "int32/int64, cvtss2sd, cvtsd2ss on zeros, infinities, NaNs, denormals, walking ones under FTZ/DAZ; "
              "MXCSR flags after each"};

} // namespace kxstress::check
