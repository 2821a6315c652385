// AVX2 kernel: fused multiply-add chains, a cross-lane round and, every 32
// steps, integer XOR folding and a 32-bit LCG on the floats' bit patterns.
// Compiled for AVX2 and FMA, which its gate tests.
#include <immintrin.h>

#include "vector/frame.h"
#include "vector/kernels.h"
#include "vector/step_attributes.h"
#include "vector/ymm_ops.h"

namespace kx::avx2 {
namespace {

using vec = __m256;
using ivec = __m256i;

using ymm::add;
using ymm::fma;
using ymm::ld;
using ymm::st;

inline ivec bits(vec v) { return _mm256_castps_si256(v); }
inline vec from_bits(ivec v) { return _mm256_castsi256_ps(v); }
inline vec xor_(vec a, vec b) { return from_bits(_mm256_xor_si256(bits(a), bits(b))); }

struct RefreshTable {
  vec* pairs[16][2]; // (row k, acc k)
  vec* const* clamp; // acc0..acc15
};

struct VectorState {
  vec* acc[16];
  vec* const* cross_lane; // acc4, acc12, acc9, acc14, acc3, acc11, acc0, acc2, acc1
  uint32_t* step_counter;
  vec* const* xor_pairs; // (acc0, acc4), ... (acc11, acc15)
  vec* const* lcg;       // acc0, multiplier, acc1, acc2, acc3, increment
  const RefreshTable* refresh;
};

struct Tables {
  vec* clamp[16];
  vec* cross_lane[9];
  vec* xor_pairs[16];
  vec* lcg[6];
  RefreshTable refresh;
  VectorState state;
};

void build(vector::Lab8& lab, Tables& t) {
  vec* acc[16];
  for (int k = 0; k < 16; ++k) {
    acc[k] = reinterpret_cast<vec*>(lab.acc[k]);
    t.clamp[k] = acc[k];
    t.state.acc[k] = acc[k];
    t.refresh.pairs[k][0] = reinterpret_cast<vec*>(lab.rows[k]);
    t.refresh.pairs[k][1] = acc[k];
  }
  static const int cross[9] = {4, 12, 9, 14, 3, 11, 0, 2, 1};
  for (int i = 0; i < 9; ++i) t.cross_lane[i] = acc[cross[i]];
  for (int i = 0; i < 8; ++i) {
    const int first = i < 4 ? i : i + 4;
    t.xor_pairs[2 * i] = acc[first];
    t.xor_pairs[2 * i + 1] = acc[first + 4];
  }
  vec* const multiplier = reinterpret_cast<vec*>(lab.extra[0]);
  vec* const increment = reinterpret_cast<vec*>(lab.extra[1]);
  vec* const lcg[6] = {acc[0], multiplier, acc[1], acc[2], acc[3], increment};
  for (int i = 0; i < 6; ++i) t.lcg[i] = lcg[i];
  t.refresh.clamp = t.clamp;
  t.state.cross_lane = t.cross_lane;
  t.state.step_counter = &lab.step_counter;
  t.state.xor_pairs = t.xor_pairs;
  t.state.lcg = t.lcg;
  t.state.refresh = &t.refresh;
}

void clamp_table(vec* const* table) {
  const ivec keep = _mm256_set1_epi32(static_cast<int>(0x807FFFFFu));
  const ivec force = _mm256_set1_epi32(0x3F300000);
  for (int k = 0; k < 16; ++k)
    st(table[k], from_bits(_mm256_or_si256(_mm256_and_si256(bits(ld(table[k])), keep), force)));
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

KX_STEP_FN void lcg_mix(vec* const* t) {
  const ivec mul = bits(ld(t[1]));
  const ivec inc = bits(ld(t[5]));
  const ivec l0 = _mm256_add_epi32(_mm256_mullo_epi32(bits(ld(t[0])), mul), inc);
  const ivec l1 = _mm256_add_epi32(_mm256_mullo_epi32(bits(ld(t[2])), mul), inc);
  const ivec l2 = _mm256_add_epi32(_mm256_mullo_epi32(bits(ld(t[3])), mul), inc);
  const ivec l3 = _mm256_add_epi32(_mm256_mullo_epi32(bits(ld(t[4])), mul), inc);
  // Within each 128-bit half: result lane j takes source lane list[j].
  st(t[0], from_bits(_mm256_xor_si256(l0, _mm256_shuffle_epi32(l1, 0x2D)))); // 1, 3, 2, 0
  st(t[2], from_bits(_mm256_xor_si256(l1, _mm256_shuffle_epi32(l2, 0x72)))); // 2, 0, 3, 1
  st(t[3], from_bits(_mm256_xor_si256(l2, _mm256_shuffle_epi32(l3, 0x87)))); // 3, 1, 0, 2
  st(t[4], from_bits(_mm256_xor_si256(l3, _mm256_srli_epi32(bits(ld(t[0])), 5))));
}

KX_STEP_FN void periodic_refresh(const RefreshTable& r) {
  for (int k = 0; k < 16; ++k) st(r.pairs[k][0], ld(r.pairs[k][1]));
  st(r.pairs[0][1], add(ld(r.pairs[1][0]), ld(r.pairs[0][0]))); // acc0 = y0 + x0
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

inline void round_b(vec* const* acc) {
  for (int g = 0; g < 4; ++g) {
    vec* const v[4] = {acc[4 * g], acc[4 * g + 1], acc[4 * g + 2], acc[4 * g + 3]}; // once per group and round
    st(v[0], fma(ld(v[2]), ld(v[0]), ld(v[1])));
    st(v[1], fma(ld(v[3]), ld(v[1]), ld(v[2])));
    st(v[2], fma(ld(v[0]), ld(v[2]), ld(v[3])));
    st(v[3], fma(ld(v[1]), ld(v[3]), ld(v[0])));
  }
}

inline void cross_lane_round(vec* const* c) {
  // c: acc4, acc12, acc9, acc14, acc3, acc11, acc0, acc2, acc1
  const vec p = _mm256_permute2f128_ps(ld(c[0]), ld(c[1]), 0x31); // high halves of acc4, acc12
  const vec q = _mm256_permute_ps(ld(c[2]), 0x4E);                // acc9: 2, 3, 0, 1 per half
  const vec s = _mm256_permute_ps(ld(c[3]), 0xB1);                // acc14: 1, 0, 3, 2 per half
  const vec u = _mm256_permute2f128_ps(ld(c[4]), ld(c[5]), 0x20); // low halves of acc3, acc11
  st(c[6], fma(q, p, ld(c[7])));                                  // acc0 = Q * P + acc2
  st(c[8], fma(s, q, ld(c[4])));                                  // acc1 = S * Q + acc3
  st(c[7], fma(u, s, ld(c[6])));                                  // acc2 = U * S + acc0
  st(c[4], fma(p, u, ld(c[8])));                                  // acc3 = P * U + acc1
}

KX_STEP_FN void avx2_step(const VectorState& s) {
  vec* const* acc = s.acc;
  round_a(acc);
  round_a(acc);
  round_b(acc);
  cross_lane_round(s.cross_lane);
  uint32_t* const counter = s.step_counter;
  if ((*counter & 31) == 0) {
    xor_mix(s.xor_pairs);
    lcg_mix(s.lcg);
  }
  const uint32_t next = *counter + 1;
  *counter = next;
  if ((next & 0x3FFF) == 0) periodic_refresh(*s.refresh);
}

void init_lab(vector::Lab8& lab) {
  vector::fill_rows(&lab.rows[0][0], 8);
  for (int k = 0; k < 16; ++k) st(reinterpret_cast<vec*>(lab.acc[k]), ld(reinterpret_cast<const vec*>(lab.rows[k])));
  _mm256_store_si256(reinterpret_cast<ivec*>(lab.extra[0]), _mm256_set1_epi32(1664525));
  _mm256_store_si256(reinterpret_cast<ivec*>(lab.extra[1]), _mm256_set1_epi32(1013904223));
  lab.step_counter = 0;
}

struct Kernel {
  struct Frame {
    vector::Lab8 lab;
    Tables t;
  };
  static constexpr bool kResetAfterWarmup = false; // the counter runs on from 4096
  static uint32_t read_csr() { return _mm_getcsr(); }
  static void write_csr(uint32_t v) { _mm_setcsr(v); }
  static void setup(Frame& f) {
    init_lab(f.lab);
    build(f.lab, f.t);
  }
  static auto choose_step() { return &avx2_step; }
  static void clamp_all(Frame& f) { clamp_table(f.t.clamp); }
};

} // namespace

void run(void* buffer, const volatile int32_t* stop_flag) { vector::run_frame<Kernel>(buffer, stop_flag); }

void init(vector::Lab8& lab) { init_lab(lab); }

void steps(vector::Lab8& lab, uint32_t n) {
  Kernel::Frame f; // the run's own layout
  f.lab = lab;
  build(f.lab, f.t);
  for (uint32_t i = 0; i < n; ++i) avx2_step(f.t.state);
  lab = f.lab;
}

void xor_mix(vector::Lab8& lab) {
  Tables t;
  build(lab, t);
  xor_mix(t.xor_pairs);
}

void lcg_mix(vector::Lab8& lab) {
  Tables t;
  build(lab, t);
  lcg_mix(t.lcg);
}

void refresh(vector::Lab8& lab) {
  Tables t;
  build(lab, t);
  periodic_refresh(t.refresh);
}

void clamp_all(vector::Lab8& lab) {
  Tables t;
  build(lab, t);
  clamp_table(t.clamp);
}

} // namespace kx::avx2
