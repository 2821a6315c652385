// The streaming floor over 256-bit lanes. Built with -mavx2.
#include <immintrin.h>

#include "stream_floor.h"

void stream_floor::sweep_avx2(uint64_t* p, size_t bytes, uint64_t pattern, bool non_temporal) {
  const __m256i x = _mm256_set1_epi64x(static_cast<long long>(pattern));
  __m256i* v = reinterpret_cast<__m256i*>(p);
  const size_t n = bytes / sizeof(__m256i);
  if (non_temporal) {
    for (size_t i = 0; i < n; i += 2)
      for (size_t k = 0; k < 2; ++k) _mm256_stream_si256(v + i + k, _mm256_xor_si256(_mm256_load_si256(v + i + k), x));
    _mm_sfence();
  } else {
    for (size_t i = 0; i < n; i += 2)
      for (size_t k = 0; k < 2; ++k) _mm256_store_si256(v + i + k, _mm256_xor_si256(_mm256_load_si256(v + i + k), x));
  }
}
