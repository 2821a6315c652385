// AVX-512 kernel: two rounds of fused multiply-add chains over sixteen
// 512-bit vectors, XOR folding every 64 steps, refresh every 16384.
// Compiled for AVX-512F only, which its gate tests.
//
// Built a second time with KX_AVX512_PORTABLE over SIMDe's portable
// intrinsics, as kx::avx512_portable, so the kernel's logic can be tested on
// processors without AVX-512. That build uses intrinsics where the native one
// spells out loads, stores and arithmetic in assembly.
#ifdef KX_AVX512_PORTABLE
#  include "platform/baseline.h"
#  define SIMDE_ENABLE_NATIVE_ALIASES
#  include <simde/x86/avx512.h>
#  define KX_AVX512_NS avx512_portable
#else
#  include <immintrin.h>

#  include "vector/zmm_ops.h"
#  define KX_AVX512_NS avx512
#endif

#include "vector/frame.h"
#include "vector/kernel_hooks.h"
#include "vector/kernels.h"

namespace kx::KX_AVX512_NS {
namespace {

#ifdef KX_AVX512_PORTABLE
// One float a * b + c with a single rounding, NaNs as the instruction picks
// them (first source first). Not the C library's fmaf: some runtimes round
// it twice. The product is exact in double, the sum exact as s + e; rounding
// s to odd keeps the final rounding to float correct.
inline float fused_lane(float a, float b, float c) {
  if (a != a) return a + 0.0f; // quiets a signalling NaN, keeps the payload
  if (b != b) return b + 0.0f;
  if (c != c) return c + 0.0f;
  const double p = static_cast<double>(a) * static_cast<double>(b), cd = c;
  double s = p + cd;
  if (s - s != 0) return static_cast<float>(s); // infinite or invalid
  const double bb = s - p, e = (p - (s - bb)) + (cd - bb);
  uint64_t u;
  __builtin_memcpy(&u, &s, 8);
  if (e != 0 && (u & 1) == 0) u += ((e > 0) == (s > 0)) ? 1 : ~uint64_t{0};
  __builtin_memcpy(&s, &u, 8);
  return static_cast<float>(s);
}

struct Arith {
  using V = __m512;
  static V ld(const V* p) { return _mm512_load_ps(reinterpret_cast<const float*>(p)); }
  static void st(V* p, V v) { _mm512_store_ps(reinterpret_cast<float*>(p), v); }
  // SIMDe's portable fmadd rounds the product before the sum: fuse per lane.
  static V fma(V a, V b, V c) {
    alignas(64) float x[16], y[16], z[16];
    _mm512_store_ps(x, a);
    _mm512_store_ps(y, b);
    _mm512_store_ps(z, c);
    for (int i = 0; i < 16; ++i) x[i] = fused_lane(x[i], y[i], z[i]);
    return _mm512_load_ps(x);
  }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
};
#else
using zmm::Arith;
#endif

struct Avx512 : Arith {
  static constexpr bool kResetAfterWarmup = true;
  static constexpr int kLanes = 16;

  // The record every step receives, slots in their fixed order. It holds no
  // constants: the clamp's masks are broadcast when needed.
  struct Record {
    V* acc[16];
    uint32_t* step_counter;
    V* const* xor_pairs; // (acc0, acc4), ... (acc11, acc15)
    const vector::RefreshTable<Avx512>* refresh;
  };
  struct Tables {
    V* xor_pairs[16];
  };

  static V madd(V a, V b, V c) { return fma(a, b, c); }
  static __m512i bits(V v) { return _mm512_castps_si512(v); }
  static V from_bits(__m512i v) { return _mm512_castsi512_ps(v); }
  static V xor_(V a, V b) { return from_bits(_mm512_xor_si512(bits(a), bits(b))); }
  static V and_(V a, V b) { return from_bits(_mm512_and_si512(bits(a), bits(b))); }
  static V or_(V a, V b) { return from_bits(_mm512_or_si512(bits(a), bits(b))); }
  static V splat(uint32_t u) { return from_bits(_mm512_set1_epi32(static_cast<int>(u))); }

  static void link(vector::Storage16&, vector::Pointers<Avx512>& p) {
    vector::link_xor_pairs(p.record.acc, p.own.xor_pairs);
    p.record.xor_pairs = p.own.xor_pairs;
  }
  static void init_own(vector::Storage16&) {}
  static constexpr uint32_t kMixEvery = 64;
  static void mix(const Record& s) { vector::xor_mix<Avx512>(s.xor_pairs); }
  static constexpr bool kRefreshAddsGroup1 = true;

  static KX_STEP_FN void step(const Record& s) { // avx512_step
    vector::round_a<Avx512>(s.acc);
    vector::round_a<Avx512>(s.acc);
    vector::periodic_work<Avx512>(s);
  }
};

} // namespace

KX_KERNEL_ENTRY_POINTS(Avx512)

} // namespace kx::KX_AVX512_NS
