// The memory's streaming floor on every CPU at once: each thread, pinned to
// its own CPU, sweeps its own buffer in place (every line read and written
// back), with ordinary stores and then with non-temporal ones, widest lanes
// the processor has. Bytes read + written by all CPUs together per second,
// from a common start until the last thread ends (as kx_memory_check counts
// the checked pass). Prints one JSON line; the floor is the faster way.
// Usage: kx_stream_floor [TOTAL_MIB [THREADS [SWEEPS]]]
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mem_available.h"
#include "stream_floor.h"

namespace {

// GB/s read + written by n threads, each sweeping `share` bytes `sweeps` times.
double run(unsigned n, size_t share, unsigned sweeps, bool non_temporal, bool avx2) {
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> ends(n);
  std::vector<std::thread> threads;
  const auto origin = std::chrono::steady_clock::now();
  bool failed = false;
  for (unsigned t = 0; t < n; ++t)
    threads.emplace_back([&, t] {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(t, &set);
      pthread_setaffinity_np(pthread_self(), sizeof set, &set);
      void* m = mmap(nullptr, share, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) {
        failed = true;
        m = nullptr;
      } else {
        std::memset(m, 0, share); // pages touched before the window
      }
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (unsigned s = 0; s < sweeps && m; ++s) {
        const uint64_t pattern = 0x9E3779B97F4A7C15ull * (s + 1);
        if (avx2)
          stream_floor::sweep_avx2(static_cast<uint64_t*>(m), share, pattern, non_temporal);
        else
          stream_floor::sweep_sse2(static_cast<uint64_t*>(m), share, pattern, non_temporal);
      }
      ends[t] = std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
      if (m) munmap(m, share);
    });
  while (ready.load() != n) std::this_thread::yield();
  const double start = std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
  go = true;
  for (auto& t : threads) t.join();
  double end = 0;
  for (double e : ends) end = e > end ? e : end;
  return failed ? 0 : 2.0 * double(share) * sweeps * n / (end - start) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
  const unsigned n = argc > 2 ? unsigned(std::stoul(argv[2])) : std::thread::hardware_concurrency();
  const uint64_t total = argc > 1 ? std::stoull(argv[1]) << 20 : mem_available() / 100 * 85;
  const unsigned sweeps = argc > 3 ? unsigned(std::stoul(argv[3])) : 8;
  const size_t share = size_t(total / n) & ~size_t(4095);
  const bool avx2 = __builtin_cpu_supports("avx2");
  const double regular = run(n, share, sweeps, false, avx2);
  const double nt = run(n, share, sweeps, true, avx2);
  std::printf("{\"threads\": %u, \"share_bytes\": %llu, \"sweeps\": %u, \"lanes\": \"%s\", \"regular_gb_per_s\": %.3f, "
              "\"non_temporal_gb_per_s\": %.3f, \"floor_gb_per_s\": %.3f}\n",
              n, static_cast<unsigned long long>(share), sweeps, avx2 ? "avx2" : "sse2", regular, nt,
              regular > nt ? regular : nt);
  return regular > 0 && nt > 0 ? 0 : 1;
}
