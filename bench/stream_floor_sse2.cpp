// The streaming floor over 128-bit lanes. Baseline flags.
#include <emmintrin.h>

#include "stream_floor.h"

void stream_floor::sweep_sse2(uint64_t* p, size_t bytes, uint64_t pattern, bool non_temporal) {
  const __m128i x = _mm_set1_epi64x(static_cast<long long>(pattern));
  __m128i* v = reinterpret_cast<__m128i*>(p);
  const size_t n = bytes / sizeof(__m128i);
  if (non_temporal) {
    for (size_t i = 0; i < n; i += 4)
      for (size_t k = 0; k < 4; ++k) _mm_stream_si128(v + i + k, _mm_xor_si128(_mm_load_si128(v + i + k), x));
    _mm_sfence();
  } else {
    for (size_t i = 0; i < n; i += 4)
      for (size_t k = 0; k < 4; ++k) _mm_store_si128(v + i + k, _mm_xor_si128(_mm_load_si128(v + i + k), x));
  }
}
