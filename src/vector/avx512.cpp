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
#include "vector/kernels.h"
#include "vector/step_attributes.h"

namespace kx::KX_AVX512_NS {
namespace {

using vec = __m512;
using ivec = __m512i;

#ifdef KX_AVX512_PORTABLE
inline vec ld(const vec* p) { return _mm512_load_ps(reinterpret_cast<const float*>(p)); }
inline void st(vec* p, vec v) { _mm512_store_ps(reinterpret_cast<float*>(p), v); }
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
// SIMDe's portable fmadd rounds the product before the sum: fuse per lane.
inline vec fma(vec a, vec b, vec c) {
  alignas(64) float x[16], y[16], z[16];
  _mm512_store_ps(x, a);
  _mm512_store_ps(y, b);
  _mm512_store_ps(z, c);
  for (int i = 0; i < 16; ++i) x[i] = fused_lane(x[i], y[i], z[i]);
  return _mm512_load_ps(x);
}
inline vec add(vec a, vec b) { return _mm512_add_ps(a, b); }
#else
using zmm::add;
using zmm::fma;
using zmm::ld;
using zmm::st;
#endif

inline ivec bits(vec v) { return _mm512_castps_si512(v); }
inline vec from_bits(ivec v) { return _mm512_castsi512_ps(v); }
inline vec xor_(vec a, vec b) { return from_bits(_mm512_xor_si512(bits(a), bits(b))); }

struct RefreshTable {
  vec* pairs[16][2]; // (row k, acc k)
  vec* const* clamp; // acc0..acc15
};

struct VectorState {
  vec* acc[16];
  uint32_t* step_counter;
  vec* const* xor_pairs; // (acc0, acc4), ... (acc11, acc15)
  const RefreshTable* refresh;
};

struct Tables {
  vec* clamp[16];
  vec* xor_pairs[16];
  RefreshTable refresh;
  VectorState state;
};

void build(vector::Lab16& lab, Tables& t) {
  for (int k = 0; k < 16; ++k) {
    vec* acc = reinterpret_cast<vec*>(lab.acc[k]);
    t.clamp[k] = acc;
    t.state.acc[k] = acc;
    t.refresh.pairs[k][0] = reinterpret_cast<vec*>(lab.rows[k]);
    t.refresh.pairs[k][1] = acc;
  }
  for (int i = 0; i < 8; ++i) {
    const int first = i < 4 ? i : i + 4; // 0..3, 8..11
    t.xor_pairs[2 * i] = t.state.acc[first];
    t.xor_pairs[2 * i + 1] = t.state.acc[first + 4];
  }
  t.refresh.clamp = t.clamp;
  t.state.step_counter = &lab.step_counter;
  t.state.xor_pairs = t.xor_pairs;
  t.state.refresh = &t.refresh;
}

// The masks are broadcast when needed; the record holds no constants.
void clamp_table(vec* const* table) {
  const ivec keep = _mm512_set1_epi32(static_cast<int>(0x807FFFFFu));
  const ivec force = _mm512_set1_epi32(0x3F300000);
  for (int k = 0; k < 16; ++k)
    st(table[k], from_bits(_mm512_or_si512(_mm512_and_si512(bits(ld(table[k])), keep), force)));
}

KX_STEP_FN void xor_mix(vec* const* p) {
  vec t[8];
  for (int i = 0; i < 8; ++i) t[i] = xor_(ld(p[2 * i]), ld(p[2 * i + 1]));
  for (int i = 0; i < 8; ++i) st(p[2 * i], t[i]);
  for (int i = 0; i < 4; ++i) {
    const vec u = xor_(t[i], t[i + 4]);
    st(p[2 * i + 1], u);
    st(p[2 * (i + 4) + 1], u);
  }
}

KX_STEP_FN void periodic_refresh(const RefreshTable& r) {
  for (int k = 0; k < 16; ++k) st(r.pairs[k][0], ld(r.pairs[k][1]));
  st(r.pairs[0][1], add(ld(r.pairs[1][0]), ld(r.pairs[0][0]))); // acc0 = y0 + x0
  st(r.pairs[4][1], add(ld(r.pairs[5][0]), ld(r.pairs[4][0]))); // acc4 = y1 + x1
  clamp_table(r.clamp);
}

inline void round_a(vec* const* acc) {
  for (int g = 0; g < 4; ++g) {
    vec* const v[4] = {acc[4 * g], acc[4 * g + 1], acc[4 * g + 2], acc[4 * g + 3]}; // once per group and round
    st(v[0], fma(ld(v[1]), ld(v[0]), ld(v[2])));
    st(v[1], fma(ld(v[2]), ld(v[1]), ld(v[3])));
    st(v[2], fma(ld(v[3]), ld(v[2]), ld(v[0])));
    st(v[3], fma(ld(v[0]), ld(v[3]), ld(v[1])));
  }
}

KX_STEP_FN void avx512_step(const VectorState& s) {
  vec* const* acc = s.acc;
  round_a(acc);
  round_a(acc);
  uint32_t* const counter = s.step_counter;
  if ((*counter & 63) == 0) xor_mix(s.xor_pairs);
  const uint32_t next = *counter + 1;
  *counter = next;
  if ((next & 0x3FFF) == 0) periodic_refresh(*s.refresh);
}

void init_lab(vector::Lab16& lab) {
  vector::fill_rows(&lab.rows[0][0], 16);
  for (int k = 0; k < 16; ++k) st(reinterpret_cast<vec*>(lab.acc[k]), ld(reinterpret_cast<const vec*>(lab.rows[k])));
  lab.step_counter = 0;
}

struct Kernel {
  struct Frame {
    vector::Lab16 lab;
    Tables t;
  };
  static constexpr bool kResetAfterWarmup = true;
  static uint32_t read_csr() { return _mm_getcsr(); }
  static void write_csr(uint32_t v) { _mm_setcsr(v); }
  static void setup(Frame& f) {
    init_lab(f.lab);
    build(f.lab, f.t);
  }
  static auto choose_step() { return &avx512_step; }
  static void clamp_all(Frame& f) { clamp_table(f.t.clamp); }
};

} // namespace

void run(void* buffer, const volatile int32_t* stop_flag) { vector::run_frame<Kernel>(buffer, stop_flag); }

void init(vector::Lab16& lab) { init_lab(lab); }

void steps(vector::Lab16& lab, uint32_t n) {
  Tables t;
  build(lab, t);
  for (uint32_t i = 0; i < n; ++i) avx512_step(t.state);
}

void xor_mix(vector::Lab16& lab) {
  Tables t;
  build(lab, t);
  xor_mix(t.xor_pairs);
}

void refresh(vector::Lab16& lab) {
  Tables t;
  build(lab, t);
  periodic_refresh(t.refresh);
}

void clamp_all(vector::Lab16& lab) {
  Tables t;
  build(lab, t);
  clamp_table(t.clamp);
}

} // namespace kx::KX_AVX512_NS
