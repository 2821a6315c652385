// The screening's memory over a long run: 256 CPUs recording a week of
// `run --verify` answers (a round of every check each 5 s interval), with
// one CPU wrong on every pass of one check and another wrong now and then.
// Reports the heap the state holds at the end, which must stay within a few
// MiB however long the run.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>
#if defined(__GLIBC__)
#  include <malloc.h>
#endif

#include "run/judge.h"

namespace {

size_t heap_in_use() {
#if defined(__GLIBC__)
  return mallinfo2().uordblks;
#else
  return 0;
#endif
}

void BM_ScreeningStateOverAWeek(benchmark::State& state) {
  const unsigned cpus = unsigned(state.range(0));
  const uint64_t seconds = uint64_t(state.range(1)), interval = 5;
  const uint64_t rounds = seconds / interval;
  // The checks of a machine with AVX2: six checked workloads, three warm-ups.
  std::vector<kxstress::Check> checks;
  for (const char* name :
       {"sse2", "avx", "avx-fma", "avx2", "memory", "warmup-sse2", "warmup-avx-fma", "warmup-avx2", "integer"})
    checks.push_back({name, 0x1234, 64, nullptr});
  kxstress::PassOutcome right, wrong;
  right.digest = 0x1234;
  wrong.digest = 0x1235;
  wrong.first_bad_checkpoint = 3;
  for (auto _ : state) {
    const size_t before = heap_in_use();
    size_t bytes = 0;
    {
      kxstress::Judge s;
      for (uint64_t r = 0; r < rounds; ++r)
        for (unsigned cpu = 0; cpu < cpus; ++cpu) {
          bool failed = false;
          for (size_t k = 0; k < checks.size(); ++k) {
            const bool bad = (cpu == 7 && k == 3) || (cpu == 100 && k == 0 && r % 1000 == 0);
            failed |= s.record(cpu, checks[k], bad ? wrong : right, r, double(r * interval));
          }
          s.end_round(cpu, failed);
        }
      bytes = heap_in_use() - before;
      state.counters["answers"] = double(s.passes());
      state.counters["wrong"] = double(s.wrong_answers());
      state.counters["failures_kept"] = double(s.failures().size());
    }
    state.counters["state_bytes"] = double(bytes);
    state.counters["state_MiB"] = double(bytes) / (1024.0 * 1024.0);
  }
}
// 256 CPUs for a week, and for an hour: the state does not grow with time.
BENCHMARK(BM_ScreeningStateOverAWeek)
    ->Args({256, 7 * 24 * 3600})
    ->Args({256, 3600})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
