// AVX kernel: avx_plain_step and the run, which picks it or avx_fma_step
// (avx_fma.cpp) once. Compiled for AVX only, never FMA.
#include "platform/cpu_features.h"
#include "vector/avx_shared.h"
#include "vector/frame.h"
#include "vector/kernel_hooks.h"
#include "vector/kernels.h"

namespace kx::avx {
namespace {

struct Avx : AvxOps {
  // (a * b) + c, the product rounded before the sum.
  static V madd(V a, V b, V c) { return add(mul(a, b), c); }
  static void mix(const Record& s) { vector::xor_mix<Avx>(s.xor_pairs); }

  static KX_STEP_FN void step(const Record& s) { // avx_plain_step
    vector::round_a<Avx>(s.acc);
    vector::round_b<Avx>(s.acc);
    vector::periodic_work<Avx>(s);
  }

  using StepFn = void (*)(const Record&);
  static StepFn pick_step(bool fused) { return fused ? &avx_fma_step : &step; }
  // Chosen once per run: FMA is used exactly when CPUID reports it.
  static StepFn choose_step() { return pick_step(cpu::has_fma(cpu::read_snapshot())); }
};

} // namespace

void run(void* buffer, const volatile int32_t* stop_flag) { vector::run_frame<Avx>(buffer, stop_flag); }

#ifdef KX_KERNEL_HOOKS
// Both steps share this file's tables and periodic routines, as the run does.
const vector::KernelHooks<8>& hooks(bool fused) {
  return fused ? vector::HooksOf<Avx, avx_fma_step>::kTable : vector::HooksOf<Avx, Avx::step>::kTable;
}
#endif

} // namespace kx::avx
