// What the baseline SSE checks pinned from their models (divide-sqrt,
// conversion, fp-flags) do alike around their bodies: the starting state
// drawn from the seed, the 128-bit digest slots, where an injected fault
// lands, which body runs, and one pass as the catalogue runs it. Only for
// sources compiled for plain x86-64; internal linkage, like digest.h.
#pragma once
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "check/check.h"
#include "check/digest.h"
#include "platform/features.h"

namespace kxstress::check {
namespace {

inline std::string sse2_gate(const platform::Features& f) { return platform::lacks(f.sse2, "SSE2"); }

// A starting state's words, in the order they are taken: splitmix64 steps
// from the seed.
class StartDraws {
public:
  explicit StartDraws(uint64_t seed) : state_(seed) {}
  uint64_t next() { return mix64(state_ += 0x9E3779B97F4A7C15ull); }
  // An xorshift generator's word: odd, so never the zero it would stay at.
  uint64_t generator() { return next() | 1; }
  template <class W, std::size_t N> void generators(W (&w)[N]) {
    for (auto& x : w) x = static_cast<W>(generator());
  }
  void slots(uint64_t (&d)[4][2]) {
    for (auto& row : d)
      for (auto& w : row) w = next();
  }

private:
  uint64_t state_;
};

inline __m128i load128(const void* w) { return _mm_loadu_si128(static_cast<const __m128i*>(w)); }

// The operand generators, xorshift on 32-bit lanes (x ^= x << 13, >> 17,
// << 5) and on 64-bit lanes (x ^= x << 13, >> 7, << 17).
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

// The digest slots in registers: result r goes into its slot as
// t = d ^ r; d = t + (t << 7) per 64-bit lane.
inline void load_slots(const uint64_t (&s)[4][2], __m128i (&d)[4]) {
  for (int k = 0; k < 4; ++k) d[k] = load128(s[k]);
}
inline void fold_slot(__m128i& d, __m128i r) {
  const __m128i x = _mm_xor_si128(d, r);
  d = _mm_add_epi64(x, _mm_slli_epi64(x, 7));
}
inline uint64_t reduce_slots(const __m128i (&d)[4]) {
  uint64_t w[8];
  for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 2 * k), d[k]);
  return reduce(w, 8);
}

// Where a fault lands: result `index` of step `step` (Fault::op counts
// step_results a step), `mask` the bit it flips in that 128-bit result, low
// word first. Without injection, nowhere.
struct FaultSite {
  uint64_t step = ~uint64_t{0}, index = 0;
  uint64_t mask[2] = {};
};
template <bool kInject> FaultSite fault_site(const Fault* f, uint64_t step_results) {
  FaultSite at;
  if constexpr (kInject) {
    at.step = f->op / step_results, at.index = f->op % step_results;
    at.mask[(f->bit / 64) % 2] = uint64_t{1} << (f->bit % 64);
  }
  return at;
}
inline __m128i mask_of(const FaultSite& at) { return load128(at.mask); }

// body(std::true_type) for a pass given a fault in the injection build,
// else body(std::false_type): what ships never carries the injecting body.
template <class Pass, class Body> void run_body(const Pass& p, Body body) {
#ifdef KXSTRESS_INJECTION
  if (p.fault) {
    body(std::true_type{});
    return;
  }
#endif
  (void)p;
  body(std::false_type{});
}

template <class S> S start_of(void (*)(uint64_t, S&));
template <class P> P pass_of(void (*)(P&));

// One pass as the catalogue runs it: the start from the check's seed, the
// shipped length, the checkpoints copied out.
template <auto kSeed, auto kMakeStart, auto kPass, uint64_t kSteps>
void catalogue_pass(unsigned seed, const Fault* fault, Result& out) {
  decltype(start_of(kMakeStart)) start;
  kMakeStart(kSeed(seed), start);
  decltype(pass_of(kPass)) p{&start, kSteps, fault, {}};
  kPass(p);
  for (unsigned c = 0; c < kCheckpoints; ++c) out.checkpoints[c] = p.checkpoints[c];
}

} // namespace
} // namespace kxstress::check
