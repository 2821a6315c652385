// Vector kernels: nanoseconds per step, through the kernels' own entry points.
#include <benchmark/benchmark.h>

#include <memory>

#include "kx.h"
#include "platform/cpu_features.h"
#include "vector/kernels.h"

namespace {

constexpr uint32_t kSteps = 1 << 14;

template <class Lab, void (*Init)(Lab&), void (*Steps)(Lab&, uint32_t)>
void run_steps(benchmark::State& state, int32_t level) {
  if (!kx::cpu::gate(level)) return state.SkipWithError("instruction set not available here");
  auto lab = std::make_unique<Lab>();
  Init(*lab);
  for (auto _ : state) Steps(*lab, kSteps);
  state.SetItemsProcessed(int64_t(state.iterations()) * kSteps);
}

void sse2_steps(kx::vector::Lab4& l, uint32_t n) { kx::sse2::steps(l, n); }
void avx_fma_steps(kx::vector::Lab8& l, uint32_t n) { kx::avx::steps(l, n, true); }
void avx_plain_steps(kx::vector::Lab8& l, uint32_t n) { kx::avx::steps(l, n, false); }
void avx2_steps(kx::vector::Lab8& l, uint32_t n) { kx::avx2::steps(l, n); }
void avx512_steps(kx::vector::Lab16& l, uint32_t n) { kx::avx512::steps(l, n); }

void BM_Sse2Step(benchmark::State& s) { run_steps<kx::vector::Lab4, kx::sse2::init, sse2_steps>(s, KX_Sse2); }
void BM_AvxFmaStep(benchmark::State& s) { run_steps<kx::vector::Lab8, kx::avx::init, avx_fma_steps>(s, KX_Avx2); }
void BM_AvxPlainStep(benchmark::State& s) { run_steps<kx::vector::Lab8, kx::avx::init, avx_plain_steps>(s, KX_Avx); }
void BM_Avx2Step(benchmark::State& s) { run_steps<kx::vector::Lab8, kx::avx2::init, avx2_steps>(s, KX_Avx2); }
void BM_Avx512Step(benchmark::State& s) { run_steps<kx::vector::Lab16, kx::avx512::init, avx512_steps>(s, KX_Avx512); }
BENCHMARK(BM_Sse2Step);
BENCHMARK(BM_AvxFmaStep);
BENCHMARK(BM_AvxPlainStep);
BENCHMARK(BM_Avx2Step);
BENCHMARK(BM_Avx512Step);

} // namespace
