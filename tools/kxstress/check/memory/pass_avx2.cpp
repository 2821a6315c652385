// The memory check's sweep in 256-bit lanes: the same patterns as
// memory.cpp's, computed four words at a time, so a thread's sweep is bound
// by the memory rather than by making and comparing its words. Compiled for
// AVX2; memory.cpp calls it only behind the AVX2 gate. A line that differs
// goes back to memory.cpp's own code to be recorded.
#include <immintrin.h>

#include "check/kind_passes.h"

namespace kxstress::check {
namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kOdd = 0xAAAAAAAAAAAAAAAAull, kEven = 0x5555555555555555ull;

// Word i of pattern R for the four words b + 4h .. b + 4h + 3 of the line at
// b (a multiple of 8), as memory.cpp's word<R> makes them one at a time.
template <unsigned R> __m256i words(const MemorySweep& s, uint64_t b, unsigned h) {
  const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
  const __m256i at = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<long long>(b + 4 * h)), lane);
  const __m256i ones = _mm256_set1_epi64x(1), all = _mm256_set1_epi64x(-1), six = _mm256_set1_epi64x(63);
  auto spread = [&] {
    const __m256i golden = _mm256_setr_epi64x(0, static_cast<long long>(kGolden), static_cast<long long>(2 * kGolden),
                                              static_cast<long long>(3 * kGolden));
    return _mm256_add_epi64(_mm256_set1_epi64x(static_cast<long long>((b + 4 * h) * kGolden)), golden);
  };
  auto table = [&](const uint64_t* t) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + (b + 4 * h) % kMemoryTable));
  };
  if constexpr (R == 0) return _mm256_xor_si256(table(s.fill), spread());
  if constexpr (R == 1) {
    const __m256i n = _mm256_and_si256(_mm256_add_epi64(at, _mm256_set1_epi64x(static_cast<long long>(s.seed))), six);
    return _mm256_sllv_epi64(ones, n);
  }
  if constexpr (R == 2) {
    const __m256i n =
        _mm256_and_si256(_mm256_add_epi64(at, _mm256_set1_epi64x(static_cast<long long>(s.seed + 32))), six);
    return _mm256_xor_si256(_mm256_sllv_epi64(ones, n), all);
  }
  // b is even: lanes 0 and 2 hold even words.
  if constexpr (R == 3)
    return _mm256_setr_epi64x(static_cast<long long>(kEven), static_cast<long long>(kOdd),
                              static_cast<long long>(kEven), static_cast<long long>(kOdd));
  if constexpr (R == 4)
    return _mm256_setr_epi64x(static_cast<long long>(kOdd), static_cast<long long>(kEven), static_cast<long long>(kOdd),
                              static_cast<long long>(kEven));
  if constexpr (R == 5) return _mm256_xor_si256(table(s.other), spread());
  if constexpr (R == 6) return _mm256_xor_si256(_mm256_xor_si256(table(s.other), spread()), all);
  if constexpr (R == 7) return _mm256_xor_si256(_mm256_xor_si256(table(s.fill), spread()), all);
  return _mm256_setzero_si256();
}

template <unsigned Was, unsigned Now> uint64_t sweep(const MemorySweep& s) {
  constexpr bool kUp = (Was % 2) == 0;
  __m256i* const w = reinterpret_cast<__m256i*>(s.words);
  __m256i acc = _mm256_setzero_si256();
  for (uint64_t k = s.lo; k < s.hi; k += 8) {
    const uint64_t b = kUp ? k : s.count - 8 - k; // the line's first word in memory
    const __m256i v0 = _mm256_load_si256(w + b / 4), v1 = _mm256_load_si256(w + b / 4 + 1);
    const __m256i line =
        _mm256_or_si256(_mm256_xor_si256(v0, words<Was>(s, b, 0)), _mm256_xor_si256(v1, words<Was>(s, b, 1)));
    if (!_mm256_testz_si256(line, line)) [[unlikely]] {
      alignas(32) uint64_t seen[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(seen), v0);
      _mm256_store_si256(reinterpret_cast<__m256i*>(seen + 4), v1);
      s.bad_line(s.context, k, seen);
    }
    acc = _mm256_or_si256(acc, line);
    if constexpr (Now != 0) {
      _mm256_store_si256(w + b / 4, words<Now>(s, b, 0));
      _mm256_store_si256(w + b / 4 + 1, words<Now>(s, b, 1));
    }
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  return lanes[0] | lanes[1] | lanes[2] | lanes[3];
}

// Streaming stores: the fill only writes, so its lines need not be read in
// first; the first sweep reads them back from memory.
uint64_t fill(const MemorySweep& s) {
  __m256i* const w = reinterpret_cast<__m256i*>(s.words);
  for (uint64_t b = 0; b < s.count; b += 8) {
    _mm256_stream_si256(w + b / 4, words<0>(s, b, 0));
    _mm256_stream_si256(w + b / 4 + 1, words<0>(s, b, 1));
  }
  _mm_sfence();
  return 0;
}

} // namespace

uint64_t memory_sweep_avx2(const MemorySweep& s) {
  switch (s.was) {
  case kMemoryFill:
    return fill(s);
  case 0:
    return sweep<0, 1>(s);
  case 1:
    return sweep<1, 2>(s);
  case 2:
    return sweep<2, 3>(s);
  case 3:
    return sweep<3, 4>(s);
  case 4:
    return sweep<4, 5>(s);
  case 5:
    return sweep<5, 6>(s);
  case 6:
    return sweep<6, 7>(s);
  default:
    return sweep<7, 0>(s);
  }
}

} // namespace kxstress::check
