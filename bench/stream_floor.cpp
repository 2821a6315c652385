// The memory's streaming floor on every CPU at once, in the memory check's
// shape without its checking: each thread, pinned to its own CPU, touches
// its own share, which joins one list of 64 MiB chunks; in the window every
// thread takes the next chunk left and sweeps it in place (every line read
// and written back changed) eight times, alternately up and down, until none
// is left, so a thread that other work slows takes fewer (as the check's
// pool lets it). Once with ordinary stores, once with non-temporal ones,
// widest integer lanes up to AVX2. Bytes read + written by all CPUs per
// second, from a common start until the last thread ends (as kx_memory_check
// counts the checked pass). Prints one JSON line; the floor is the faster way.
// Usage: kx_stream_floor [TOTAL_MIB [THREADS [SWEEPS]]]
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mem_available.h"
#include "stream_floor.h"

namespace {

constexpr size_t kChunk = size_t{64} << 20;

// GB/s read + written by n threads over n shares of `share` bytes, each
// chunk swept `sweeps` times; 0 when a share could not be mapped.
double run(unsigned n, size_t share, unsigned sweeps, bool non_temporal, bool avx2) {
  const size_t per = share / kChunk;
  std::vector<uint64_t*> chunks(size_t{n} * per, nullptr);
  std::atomic<size_t> next{0};
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false}, failed{false};
  std::vector<double> ends(n);
  std::vector<void*> maps(n, nullptr);
  std::vector<std::thread> threads;
  const auto origin = std::chrono::steady_clock::now();
  for (unsigned t = 0; t < n; ++t)
    threads.emplace_back([&, t] {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(t, &set);
      pthread_setaffinity_np(pthread_self(), sizeof set, &set);
      void* m = mmap(nullptr, per * kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) {
        failed = true;
      } else {
        maps[t] = m;
        std::memset(m, 0, per * kChunk); // pages touched before the window
        for (size_t c = 0; c < per; ++c) chunks[t * per + c] = static_cast<uint64_t*>(m) + c * (kChunk / 8);
      }
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (size_t c; !failed && (c = next.fetch_add(1)) < chunks.size();)
        for (unsigned s = 0; s < sweeps; ++s) {
          const uint64_t pattern = 0x9E3779B97F4A7C15ull * (s + 1);
          if (avx2)
            stream_floor::sweep_avx2(chunks[c], kChunk, pattern, non_temporal, s % 2 == 1);
          else
            stream_floor::sweep_sse2(chunks[c], kChunk, pattern, non_temporal, s % 2 == 1);
        }
      ends[t] = std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
    });
  while (ready.load() != n) std::this_thread::yield();
  const double start = std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
  go = true;
  for (auto& t : threads) t.join();
  for (void* m : maps)
    if (m) munmap(m, per * kChunk);
  double end = 0;
  for (double e : ends) end = e > end ? e : end;
  return failed ? 0 : 2.0 * double(kChunk) * double(chunks.size()) * sweeps / (end - start) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
  const unsigned n = argc > 2 ? unsigned(std::stoul(argv[2])) : std::thread::hardware_concurrency();
  const uint64_t total = argc > 1 ? std::stoull(argv[1]) << 20 : mem_available() / 100 * 85;
  const unsigned sweeps = argc > 3 ? unsigned(std::stoul(argv[3])) : 8;
  const size_t share = std::max(kChunk, size_t(total / n) / kChunk * kChunk);
  const bool avx2 = __builtin_cpu_supports("avx2");
  const double regular = run(n, share, sweeps, false, avx2);
  const double nt = run(n, share, sweeps, true, avx2);
  std::printf("{\"threads\": %u, \"share_bytes\": %llu, \"sweeps\": %u, \"lanes\": \"%s\", \"regular_gb_per_s\": %.3f, "
              "\"non_temporal_gb_per_s\": %.3f, \"floor_gb_per_s\": %.3f}\n",
              n, static_cast<unsigned long long>(share), sweeps, avx2 ? "avx2" : "sse2", regular, nt,
              regular > nt ? regular : nt);
  return regular > 0 && nt > 0 ? 0 : 1;
}
