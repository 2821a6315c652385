// Vector kernels: nanoseconds per step against their floors, thread scaling,
// and the stop latency of whole runs (flag set to run returned).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "floors.h"
#include "kx.h"
#include "platform/cpu_features.h"
#include "vector/kernel_hooks.h"
#include "vector/kernels.h"

namespace {

constexpr uint32_t kSteps = 1 << 14;

// The runs' control word: flush-to-zero and denormals-are-zero, so neither
// the kernels nor the floors hit denormal slow paths.
struct RunMxcsr {
  RunMxcsr() : saved(_mm_getcsr()) { _mm_setcsr(0x9FC0); }
  ~RunMxcsr() { _mm_setcsr(saved); }
  unsigned saved;
};

void pin_to(unsigned cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu % std::thread::hardware_concurrency(), &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// One thread per CPU, as kxstress runs them, so scaling is not the scheduler's.
void pin(const benchmark::State& state) { pin_to(unsigned(state.thread_index())); }

bool fma_usable() { return kx::cpu::gate(KX_Avx) && kx::cpu::has_fma(kx::cpu::read_snapshot()); }

template <int L> void kernel(benchmark::State& state, bool usable, const kx::vector::KernelHooks<L>& (*hooks)()) {
  if (!usable) return state.SkipWithError("instruction set not available here");
  pin(state);
  RunMxcsr csr;
  const auto& h = hooks();
  auto storage = std::make_unique<kx::vector::VectorStorage<L>>();
  h.init(*storage);
  for (auto _ : state) h.steps(*storage, kSteps);
  state.SetItemsProcessed(int64_t(state.iterations()) * kSteps);
}

void floor(benchmark::State& state, bool usable, void (*f)(uint32_t)) {
  if (!usable) return state.SkipWithError("instruction set not available here");
  pin(state);
  RunMxcsr csr;
  for (auto _ : state) f(kSteps);
  state.SetItemsProcessed(int64_t(state.iterations()) * kSteps);
}

const kx::vector::KernelHooks<8>& avx_fma_hooks() { return kx::avx::hooks(true); }
const kx::vector::KernelHooks<8>& avx_plain_hooks() { return kx::avx::hooks(false); }

void BM_Step_Sse2(benchmark::State& s) { kernel(s, kx::cpu::gate(KX_Sse2), kx::sse2::hooks); }
void BM_Step_AvxFma(benchmark::State& s) { kernel(s, fma_usable(), avx_fma_hooks); }
void BM_Step_AvxPlain(benchmark::State& s) { kernel(s, kx::cpu::gate(KX_Avx), avx_plain_hooks); }
void BM_Step_Avx2(benchmark::State& s) { kernel(s, kx::cpu::gate(KX_Avx2), kx::avx2::hooks); }
void BM_Step_Avx512(benchmark::State& s) { kernel(s, kx::cpu::gate(KX_Avx512), kx::avx512::hooks); }
void BM_Floor_Sse2(benchmark::State& s) { floor(s, true, floors::sse2); }
void BM_Floor_AvxFma(benchmark::State& s) { floor(s, fma_usable(), floors::avx_fma); }
void BM_Floor_AvxPlain(benchmark::State& s) { floor(s, kx::cpu::gate(KX_Avx), floors::avx_plain); }
void BM_Floor_Avx2(benchmark::State& s) { floor(s, kx::cpu::gate(KX_Avx2), floors::avx2); }
void BM_Floor_Avx512(benchmark::State& s) { floor(s, kx::cpu::gate(KX_Avx512), floors::avx512); }
void BM_FloorIndirect_AvxFma(benchmark::State& s) { floor(s, fma_usable(), floors::avx_fma_indirect); }
void BM_FloorIndirect_AvxPlain(benchmark::State& s) { floor(s, kx::cpu::gate(KX_Avx), floors::avx_plain_indirect); }
void BM_FloorIndirect_Avx2(benchmark::State& s) { floor(s, kx::cpu::gate(KX_Avx2), floors::avx2_indirect); }
void BM_FloorIndirect_Avx512(benchmark::State& s) { floor(s, kx::cpu::gate(KX_Avx512), floors::avx512_indirect); }
BENCHMARK(BM_FloorIndirect_AvxFma)->UseRealTime()->Threads(1);
BENCHMARK(BM_FloorIndirect_AvxPlain)->UseRealTime()->Threads(1);
BENCHMARK(BM_FloorIndirect_Avx2)->UseRealTime()->Threads(1);
BENCHMARK(BM_FloorIndirect_Avx512)->UseRealTime()->Threads(1);

// Kernel and floor side by side; with threads, one of each per thread.
#define KX_STEP_BENCH(name)                                                                                            \
  BENCHMARK(BM_Step_##name)->ThreadRange(1, int(std::thread::hardware_concurrency()))->UseRealTime();                  \
  BENCHMARK(BM_Floor_##name)->ThreadRange(1, int(std::thread::hardware_concurrency()))->UseRealTime()
KX_STEP_BENCH(Sse2);
KX_STEP_BENCH(AvxFma);
KX_STEP_BENCH(AvxPlain);
KX_STEP_BENCH(Avx2);
KX_STEP_BENCH(Avx512);

// Stop latency: the flag is set while the run is in its polling loop, and
// this thread spins until the run has returned. Both instants are read on
// this thread's clock (clocks of different CPUs may disagree by microseconds
// in a virtual machine); the figure includes one cache-line trip back. The
// two threads are pinned to different CPUs: unpinned, a new thread may share
// the spinning thread's CPU for a whole time slice.
void stop_latency(benchmark::State& state, KX_RunFn run, int32_t level) {
  if (KX_QueryCapabilities(level) != 1) return state.SkipWithError("instruction set not available here");
  if (std::thread::hardware_concurrency() < 2) return state.SkipWithError("needs two CPUs");
  pin_to(0);
  using Clock = std::chrono::steady_clock;
  std::vector<double> us;
  alignas(64) static unsigned char buf[4096];
  for (auto _ : state) {
    for (int i = 0; i < 300; ++i) {
      int32_t flag = 0;
      std::atomic<bool> started{false}, returned{false};
      std::thread t([&] {
        pin_to(std::thread::hardware_concurrency() - 1); // far from CPU 0: not its SMT sibling
        started = true;
        run(buf, sizeof buf, 1, 0, &flag);
        returned = true;
      });
      while (!started) _mm_pause();
      const auto until =
          Clock::now() + std::chrono::microseconds(
                             1000 + 7 * (i % 13)); // 1 ms in: past the warm-up and a freshly woken core's slow start
      while (Clock::now() < until) _mm_pause();    // spin lightly: a sibling CPU shares the core
      const auto set = Clock::now();
      std::atomic_ref<int32_t>(flag).store(1, std::memory_order_relaxed);
      while (!returned) _mm_pause();
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - set).count());
      t.join();
    }
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p90_us"] = us[us.size() * 9 / 10];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_StopLatency_Generic(benchmark::State& s) { stop_latency(s, KX_Run_Generic, KX_Generic); }
void BM_StopLatency_Sse2(benchmark::State& s) { stop_latency(s, KX_Run_SSE2, KX_Sse2); }
void BM_StopLatency_Avx(benchmark::State& s) { stop_latency(s, KX_Run_AVX, KX_Avx); }
void BM_StopLatency_Avx2(benchmark::State& s) { stop_latency(s, KX_Run_AVX2, KX_Avx2); }
void BM_StopLatency_Avx512(benchmark::State& s) { stop_latency(s, KX_Run_AVX512, KX_Avx512); }
BENCHMARK(BM_StopLatency_Generic)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopLatency_Sse2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopLatency_Avx)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopLatency_Avx2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopLatency_Avx512)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
