// AVX kernel frame, avx_plain_step and the periodic routines of both AVX
// steps. Compiled for AVX only: the 256-bit bitwise work uses the AVX
// floating-point forms (vxorps, vandps, vorps), never AVX2 integer ones.
#include "platform/cpu_features.h"
#include "vector/avx_shared.h"
#include "vector/frame.h"
#include "vector/kernels.h"
#include "vector/step_attributes.h"

namespace kx::avx {
namespace {

using ymm::mul;

// (a * b) + c, the product rounded before the sum.
inline vec madd(vec a, vec b, vec c) { return add(mul(a, b), c); }

struct Tables {
  vec* clamp[16];
  vec* xor_pairs[16];
  RefreshTable refresh;
  VectorState state;
};

void build(vector::Lab8& lab, Tables& t) {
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

void clamp_table(vec* const* table) {
  const vec keep = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x807FFFFFu)));
  const vec force = _mm256_castsi256_ps(_mm256_set1_epi32(0x3F300000));
  for (int k = 0; k < 16; ++k) st(table[k], _mm256_or_ps(_mm256_and_ps(ld(table[k]), keep), force));
}

KX_STEP_FN void avx_plain_step(const VectorState& s) {
  vec* const* acc = s.acc;
  for (int g = 0; g < 4; ++g) {                                                     // Round A
    vec* const v[4] = {acc[4 * g], acc[4 * g + 1], acc[4 * g + 2], acc[4 * g + 3]}; // once per group and round
    st(v[0], madd(ld(v[1]), ld(v[0]), ld(v[2])));
    st(v[1], madd(ld(v[2]), ld(v[1]), ld(v[3])));
    st(v[2], madd(ld(v[3]), ld(v[2]), ld(v[0])));
    st(v[3], madd(ld(v[0]), ld(v[3]), ld(v[1])));
  }
  for (int g = 0; g < 4; ++g) {                                                     // Round B
    vec* const v[4] = {acc[4 * g], acc[4 * g + 1], acc[4 * g + 2], acc[4 * g + 3]}; // once per group and round
    st(v[0], madd(ld(v[2]), ld(v[0]), ld(v[1])));
    st(v[1], madd(ld(v[3]), ld(v[1]), ld(v[2])));
    st(v[2], madd(ld(v[0]), ld(v[2]), ld(v[3])));
    st(v[3], madd(ld(v[1]), ld(v[3]), ld(v[0])));
  }
  uint32_t* const counter = s.step_counter;
  if ((*counter & 63) == 0) xor_mix(s.xor_pairs);
  const uint32_t next = *counter + 1;
  *counter = next;
  if ((next & 0x3FFF) == 0) periodic_refresh(*s.refresh);
}

void init_lab(vector::Lab8& lab) {
  vector::fill_rows(&lab.rows[0][0], 8);
  for (int k = 0; k < 16; ++k) st(reinterpret_cast<vec*>(lab.acc[k]), ld(reinterpret_cast<const vec*>(lab.rows[k])));
  lab.step_counter = 0;
}

using StepFn = void (*)(const VectorState&);

StepFn pick_step(bool fused) { return fused ? &avx_fma_step : &avx_plain_step; }

struct Kernel {
  struct Frame {
    vector::Lab8 lab;
    Tables t;
  };
  static constexpr bool kResetAfterWarmup = true;
  static uint32_t read_csr() { return _mm_getcsr(); }
  static void write_csr(uint32_t v) { _mm_setcsr(v); }
  static void setup(Frame& f) {
    init_lab(f.lab);
    build(f.lab, f.t);
  }
  // Chosen once per run: FMA is used exactly when CPUID reports it.
  static StepFn choose_step() { return pick_step(cpu::has_fma(cpu::read_snapshot())); }
  static void clamp_all(Frame& f) { clamp_table(f.t.clamp); }
};

} // namespace

KX_STEP_FN void xor_mix(vec* const* p) {
  vec t[8];
  for (int i = 0; i < 8; ++i) t[i] = _mm256_xor_ps(ld(p[2 * i]), ld(p[2 * i + 1]));
  for (int i = 0; i < 8; ++i) st(p[2 * i], t[i]);
  for (int i = 0; i < 4; ++i) {
    const vec u = _mm256_xor_ps(t[i], t[i + 4]);
    st(p[2 * i + 1], u);
    st(p[2 * (i + 4) + 1], u);
  }
}

KX_STEP_FN void periodic_refresh(const RefreshTable& r) {
  for (int k = 0; k < 16; ++k) st(r.pairs[k][0], ld(r.pairs[k][1]));
  st(r.pairs[0][1], add(ld(r.pairs[1][0]), ld(r.pairs[0][0]))); // acc0 = y0 + x0
  clamp_table(r.clamp);
}

void run(void* buffer, const volatile int32_t* stop_flag) { vector::run_frame<Kernel>(buffer, stop_flag); }

void init(vector::Lab8& lab) { init_lab(lab); }

void steps(vector::Lab8& lab, uint32_t n, bool fused) {
  Tables t;
  build(lab, t);
  const StepFn step = pick_step(fused);
  for (uint32_t i = 0; i < n; ++i) step(t.state);
}

void xor_mix(vector::Lab8& lab) {
  Tables t;
  build(lab, t);
  xor_mix(t.xor_pairs);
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

} // namespace kx::avx
