// Registers of 128-bit lanes for the operations types of the block passes
// (crypto/pass_aes.h, crypto/pass_clmul.h): loads, stores and 64-bit lane arithmetic, and
// the fold and xorshift over them. Each width is defined only where the
// including file's flags (or SIMDe, in the portable build) provide it, and
// everything has internal linkage.
#pragma once
#include <cstdint>

namespace kxstress::check {
namespace {

struct Lanes128 {
  using R = __m128i;
  static constexpr unsigned kLanes = 1;
  static R load(const uint64_t* p) { return _mm_loadu_si128(reinterpret_cast<const R*>(p)); }
  static void store(uint64_t* p, R v) { _mm_storeu_si128(reinterpret_cast<R*>(p), v); }
  static R xor_(R a, R b) { return _mm_xor_si128(a, b); }
  static R add64(R a, R b) { return _mm_add_epi64(a, b); }
  template <int N> static R slli64(R a) { return _mm_slli_epi64(a, N); }
  template <int N> static R srli64(R a) { return _mm_srli_epi64(a, N); }
};

#ifdef __AVX2__
struct Lanes256 {
  using R = __m256i;
  static constexpr unsigned kLanes = 2;
  static R load(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const R*>(p)); }
  static void store(uint64_t* p, R v) { _mm256_storeu_si256(reinterpret_cast<R*>(p), v); }
  static R xor_(R a, R b) { return _mm256_xor_si256(a, b); }
  static R add64(R a, R b) { return _mm256_add_epi64(a, b); }
  template <int N> static R slli64(R a) { return _mm256_slli_epi64(a, N); }
  template <int N> static R srli64(R a) { return _mm256_srli_epi64(a, N); }
};
#endif

#if defined(__AVX512F__) || defined(KXSTRESS_CHECK_PORTABLE)
struct Lanes512 {
  using R = __m512i;
  static constexpr unsigned kLanes = 4;
  static R load(const uint64_t* p) { return _mm512_loadu_si512(p); }
  static void store(uint64_t* p, R v) { _mm512_storeu_si512(p, v); }
  static R xor_(R a, R b) { return _mm512_xor_si512(a, b); }
  static R add64(R a, R b) { return _mm512_add_epi64(a, b); }
  template <int N> static R slli64(R a) { return _mm512_slli_epi64(a, N); }
  template <int N> static R srli64(R a) { return _mm512_srli_epi64(a, N); }
};
#endif

// A result folded into digest register d, each 64-bit lane as fold_lane
// folds it (block_ops.h).
template <class V> typename V::R lane_fold(typename V::R d, typename V::R r) {
  typename V::R t = V::xor_(d, r);
  t = V::add64(t, V::template slli64<7>(t));
  return V::xor_(t, V::template srli64<29>(t));
}

// Each 64-bit lane steps by xorshift (13, 7, 17).
template <class V> typename V::R lane_xorshift(typename V::R x) {
  x = V::xor_(x, V::template slli64<13>(x));
  x = V::xor_(x, V::template srli64<7>(x));
  return V::xor_(x, V::template slli64<17>(x));
}

} // namespace
} // namespace kxstress::check
