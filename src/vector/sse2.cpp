#include "platform/baseline.h"

// SSE2 kernel: chains of separately rounded multiply-adds over sixteen
// 128-bit vectors, a 64-bit integer pass on four mixing vectors and a pass
// mixing the floats' bit patterns. Plain x86-64 flags: SSE2 is the baseline.
#include <emmintrin.h>

#include "vector/frame.h"
#include "vector/kernels.h"
#include "vector/step_attributes.h"
#include "vector/xmm_ops.h"

namespace kx::sse2 {
namespace {

using vec = __m128;
using ivec = __m128i;

using xmm::add;
using xmm::ld;
using xmm::mul;
using xmm::st;

inline ivec bits(vec v) { return _mm_castps_si128(v); }
inline vec from_bits(ivec v) { return _mm_castsi128_ps(v); }
inline vec xor_(vec a, vec b) { return _mm_xor_ps(a, b); }
inline vec add64(vec a, vec b) { return from_bits(_mm_add_epi64(bits(a), bits(b))); }
template <int N> inline vec shr64(vec a) { return from_bits(_mm_srli_epi64(bits(a), N)); }
template <int N> inline vec shl64(vec a) { return from_bits(_mm_slli_epi64(bits(a), N)); }
template <int N> inline vec rotl64(vec a) {
  return from_bits(_mm_or_si128(_mm_slli_epi64(bits(a), N), _mm_srli_epi64(bits(a), 64 - N)));
}

struct RefreshTable {
  vec* pairs[16][2]; // (row k, acc k)
  vec* const* clamp; // acc0..acc15
};

// The record every step receives, slots in their fixed order.
struct VectorState {
  vec* acc[16];
  vec* mix[4];
  uint32_t* step_counter;
  vec* const* mix_table; // acc0, acc4, acc8, acc12, mix0..mix3
  const RefreshTable* refresh;
};

struct Tables {
  vec* clamp[16];
  vec* mix_table[8];
  RefreshTable refresh;
  VectorState state;
};

void build(vector::Lab4& lab, Tables& t) {
  for (int k = 0; k < 16; ++k) {
    vec* acc = reinterpret_cast<vec*>(lab.acc[k]);
    t.clamp[k] = acc;
    t.state.acc[k] = acc;
    t.refresh.pairs[k][0] = reinterpret_cast<vec*>(lab.rows[k]);
    t.refresh.pairs[k][1] = acc;
  }
  for (int k = 0; k < 4; ++k) {
    t.state.mix[k] = reinterpret_cast<vec*>(lab.extra[k]);
    t.mix_table[k] = t.state.acc[4 * k];
    t.mix_table[4 + k] = t.state.mix[k];
  }
  t.refresh.clamp = t.clamp;
  t.state.step_counter = &lab.step_counter;
  t.state.mix_table = t.mix_table;
  t.state.refresh = &t.refresh;
}

void clamp_table(vec* const* table) {
  const vec keep = from_bits(_mm_set1_epi32(static_cast<int>(0x807FFFFFu)));
  const vec force = from_bits(_mm_set1_epi32(0x3F300000));
  for (int k = 0; k < 16; ++k) st(table[k], _mm_or_ps(_mm_and_ps(ld(table[k]), keep), force));
}

KX_STEP_FN void sse2_lane_mix(vec* const* t) {
  const vec t0 = xor_(ld(t[4]), ld(t[0]));
  const vec t1 = xor_(ld(t[5]), ld(t[1]));
  const vec t2 = xor_(ld(t[6]), ld(t[2]));
  const vec t3 = xor_(ld(t[7]), ld(t[3]));
  st(t[0], add64(rotl64<11>(t1), t0));
  st(t[1], xor_(rotl64<17>(t2), t1));
  st(t[2], add64(shr64<7>(t3), t2));
  st(t[3], xor_(shl64<5>(t0), t3));
}

KX_STEP_FN void sse2_refresh(const RefreshTable& r) {
  for (int k = 0; k < 16; ++k) st(r.pairs[k][0], ld(r.pairs[k][1]));
  st(r.pairs[0][1], add(ld(r.pairs[1][0]), ld(r.pairs[0][0]))); // acc0 = y0 + x0
  st(r.pairs[4][1], add(ld(r.pairs[5][0]), ld(r.pairs[4][0]))); // acc4 = y1 + x1
  clamp_table(r.clamp);
}

KX_STEP_FN void sse2_step(const VectorState& s) {
  vec* const* acc = s.acc;
  vec* const m0 = s.mix[0];
  vec* const m1 = s.mix[1];
  vec* const m2 = s.mix[2];
  vec* const m3 = s.mix[3];

  for (int g = 0; g < 4; ++g) { // chain pass
    vec *a = acc[4 * g], *b = acc[4 * g + 1], *c = acc[4 * g + 2], *d = acc[4 * g + 3];
    st(a, add(mul(ld(b), ld(a)), ld(c)));
    st(b, add(mul(ld(c), ld(b)), ld(d)));
    st(c, add(mul(ld(d), ld(c)), ld(a)));
    st(d, add(mul(ld(a), ld(d)), ld(b)));
  }

  st(m0, xor_(ld(m0), ld(m1))); // integer pass, 64-bit lanes
  st(m1, add64(ld(m2), ld(m1)));
  st(m2, xor_(ld(m2), ld(m3)));
  st(m3, add64(ld(m0), ld(m3)));
  st(m0, add64(shr64<13>(ld(m1)), ld(m0)));
  st(m1, xor_(shl64<17>(ld(m2)), ld(m1)));

  for (int g = 0; g < 4; ++g) { // cross pass
    vec *a = acc[4 * g], *b = acc[4 * g + 1], *c = acc[4 * g + 2], *d = acc[4 * g + 3];
    st(a, xor_(ld(b), ld(a)));
    st(b, add(ld(c), ld(b)));
    st(c, xor_(ld(d), ld(c)));
    st(d, add(ld(a), ld(d)));
  }

  uint32_t* const counter = s.step_counter;
  if ((*counter & 63) == 0) sse2_lane_mix(s.mix_table);
  const uint32_t next = *counter + 1;
  *counter = next;
  if ((next & 0x3FFF) == 0) sse2_refresh(*s.refresh);
}

void init_lab(vector::Lab4& lab) {
  vector::fill_rows(&lab.rows[0][0], 4);
  for (int k = 0; k < 16; ++k) st(reinterpret_cast<vec*>(lab.acc[k]), ld(reinterpret_cast<const vec*>(lab.rows[k])));
  static const uint64_t mix_init[4] = {0x9E3779B97F4A7C15ull, 0xBF58476D1CE4E5B9ull, 0x94D049BB133111EBull,
                                       0xC4CEB9FE1A85EC53ull};
  for (int k = 0; k < 4; ++k)
    _mm_store_si128(reinterpret_cast<ivec*>(lab.extra[k]), _mm_set1_epi64x(static_cast<long long>(mix_init[k])));
  lab.step_counter = 0;
}

struct Kernel {
  struct Frame {
    vector::Lab4 lab;
    Tables t;
  };
  static constexpr bool kResetAfterWarmup = true;
  static uint32_t read_csr() { return _mm_getcsr(); }
  static void write_csr(uint32_t v) { _mm_setcsr(v); }
  static void setup(Frame& f) {
    init_lab(f.lab);
    build(f.lab, f.t);
  }
  static auto choose_step() { return &sse2_step; }
  static void clamp_all(Frame& f) { clamp_table(f.t.clamp); }
};

} // namespace

void run(void* buffer, const volatile int32_t* stop_flag) { vector::run_frame<Kernel>(buffer, stop_flag); }

void init(vector::Lab4& lab) { init_lab(lab); }

void steps(vector::Lab4& lab, uint32_t n) {
  Tables t;
  build(lab, t);
  for (uint32_t i = 0; i < n; ++i) sse2_step(t.state);
}

void lane_mix(vector::Lab4& lab) {
  Tables t;
  build(lab, t);
  sse2_lane_mix(t.mix_table);
}

void refresh(vector::Lab4& lab) {
  Tables t;
  build(lab, t);
  sse2_refresh(t.refresh);
}

void clamp_all(vector::Lab4& lab) {
  Tables t;
  build(lab, t);
  clamp_table(t.clamp);
}

} // namespace kx::sse2
