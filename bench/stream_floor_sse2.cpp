// The streaming floor over 128-bit lanes. Baseline flags.
#include <emmintrin.h>

#include "stream_floor.h"

namespace {

// Lines up from the start, or down from the end (as the check alternates).
template <bool kStream> void lines(__m128i* v, size_t n, __m128i x, bool down) {
  for (size_t j = 0; j < n; j += 4) {
    const size_t i = down ? n - 4 - j : j;
    for (size_t k = 0; k < 4; ++k) {
      const __m128i w = _mm_xor_si128(_mm_load_si128(v + i + k), x);
      if constexpr (kStream)
        _mm_stream_si128(v + i + k, w);
      else
        _mm_store_si128(v + i + k, w);
    }
  }
}

} // namespace

void stream_floor::sweep_sse2(uint64_t* p, size_t bytes, uint64_t pattern, bool non_temporal, bool down) {
  const __m128i x = _mm_set1_epi64x(static_cast<long long>(pattern));
  __m128i* v = reinterpret_cast<__m128i*>(p);
  const size_t n = bytes / sizeof(__m128i);
  if (non_temporal) {
    lines<true>(v, n, x, down);
    _mm_sfence();
  } else {
    lines<false>(v, n, x, down);
  }
}
