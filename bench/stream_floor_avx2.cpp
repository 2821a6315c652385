// The streaming floor over 256-bit lanes. Built with -mavx2.
#include <immintrin.h>

#include "stream_floor.h"

namespace {

// Lines up from the start, or down from the end (as the check alternates).
template <bool kStream> void lines(__m256i* v, size_t n, __m256i x, bool down) {
  for (size_t j = 0; j < n; j += 2) {
    const size_t i = down ? n - 2 - j : j;
    for (size_t k = 0; k < 2; ++k) {
      const __m256i w = _mm256_xor_si256(_mm256_load_si256(v + i + k), x);
      if constexpr (kStream)
        _mm256_stream_si256(v + i + k, w);
      else
        _mm256_store_si256(v + i + k, w);
    }
  }
}

} // namespace

void stream_floor::sweep_avx2(uint64_t* p, size_t bytes, uint64_t pattern, bool non_temporal, bool down) {
  const __m256i x = _mm256_set1_epi64x(static_cast<long long>(pattern));
  __m256i* v = reinterpret_cast<__m256i*>(p);
  const size_t n = bytes / sizeof(__m256i);
  if (non_temporal) {
    lines<true>(v, n, x, down);
    _mm_sfence();
  } else {
    lines<false>(v, n, x, down);
  }
}
