// The memory run: mix_line per line and whole-run iterations per second for
// each pattern, with and without the per-iteration clock read, from an
// L1-sized buffer to 1 GiB.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>

#include "kx.h"
#include "memory/clock.h"
#include "memory/generic_run.h"

namespace {

using kx::memory::Pattern;
using kx::memory::word;

struct Buffer {
  explicit Buffer(uint64_t n) : size(n), p(static_cast<word*>(KX_AllocBuffer(n))) {
    if (p != nullptr) std::memset(p, 1, n); // fault every page in before timing
  }
  ~Buffer() { KX_FreeBuffer(p); }
  uint64_t size;
  word* p;
};

void BM_MixLine(benchmark::State& state) {
  Buffer b(static_cast<uint64_t>(state.range(0)));
  if (b.p == nullptr) return state.SkipWithError("no memory");
  const uint64_t lines = b.size / 64;
  uint64_t seed = 1, line = 0;
  for (auto _ : state) {
    seed = kx::memory::mix_line(b.p, b.size, line * 64, seed);
    line = line + 1 == lines ? 0 : line + 1;
  }
  benchmark::DoNotOptimize(seed);
  state.SetBytesProcessed(int64_t(state.iterations()) * 64);
}
BENCHMARK(BM_MixLine)->Arg(16 << 10)->Arg(1 << 30);

// Iterations of the real run loop, ended by a count instead of the flag; with
// Clock, every iteration also reads the deadline clock as a timed run does.
template <Pattern P, bool Clock> void BM_RunIterations(benchmark::State& state) {
  Buffer b(static_cast<uint64_t>(state.range(0)));
  if (b.p == nullptr) return state.SkipWithError("no memory");
  constexpr int64_t kChunk = 1 << 16;
  for (auto _ : state) {
    int64_t left = kChunk;
    kx::memory::run_until<P>(b.p, b.size, [&] {
      if constexpr (Clock) {
        if (kx::memory::now_seconds() < 0) return true; // never: the read is the cost
      }
      return left-- == 0;
    });
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kChunk);
}

#define KX_RUN_BENCH(P)                                                                                                \
  BENCHMARK(BM_RunIterations<Pattern::P, false>)->Arg(16 << 10)->Arg(1 << 30)->Unit(benchmark::kMillisecond);          \
  BENCHMARK(BM_RunIterations<Pattern::P, true>)->Arg(16 << 10)->Arg(1 << 30)->Unit(benchmark::kMillisecond)
KX_RUN_BENCH(Mixed);
KX_RUN_BENCH(Sequential);
KX_RUN_BENCH(Strided);
KX_RUN_BENCH(Random);

// The clock a timed run reads once per iteration.
void BM_ClockRead(benchmark::State& state) {
  double sum = 0;
  for (auto _ : state) sum += kx::memory::now_seconds();
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ClockRead);

// Its floor: the bare instruction the clock is built on here.
void BM_Rdtsc(benchmark::State& state) {
  uint64_t sum = 0;
  for (auto _ : state) {
    uint32_t lo, hi;
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    sum += lo + (uint64_t(hi) << 32);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_Rdtsc);

// All CPUs, 512 MiB each: the Sequential run against a plain in-place
// read-modify-write pass over the same memory (the bandwidth floor).
constexpr int64_t kBig = int64_t{512} << 20;

void BM_SequentialRunThreads(benchmark::State& state) {
  Buffer b(uint64_t(state.range(0)));
  if (b.p == nullptr) return state.SkipWithError("no memory");
  const int64_t lines = state.range(0) / 64;
  for (auto _ : state) {
    int64_t left = lines; // one pass over the buffer
    kx::memory::run_until<Pattern::Sequential>(b.p, b.size, [&] { return left-- == 0; });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 2); // read + write
}
BENCHMARK(BM_SequentialRunThreads)
    ->Arg(kBig)
    ->ThreadRange(1, int(std::thread::hardware_concurrency()))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_InPlaceRmwThreads(benchmark::State& state) {
  Buffer b(uint64_t(state.range(0)));
  if (b.p == nullptr) return state.SkipWithError("no memory");
  const uint64_t words = uint64_t(state.range(0)) / 8;
  for (auto _ : state) {
    for (uint64_t i = 0; i < words; i += 8)
      for (int k = 0; k < 8; ++k) b.p[i + k] = b.p[i + k] * 0x9e3779b97f4a7c15ull + 1;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_InPlaceRmwThreads)
    ->Arg(kBig)
    ->ThreadRange(1, int(std::thread::hardware_concurrency()))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
