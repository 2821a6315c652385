// The checked memory pass on every CPU at once over a total (default 85% of
// MemAvailable, near what kxstress verify takes on an idle host), as the tool runs it: each
// thread's share joins the pool and every thread's pass sweeps chunks of it
// until none of its level is left. The bytes moved per second by all CPUs
// together (what they swept, until the last ends), for the bench report to
// set beside stressapptest over the same size. Prints one JSON line.
// Usage: kx_memory_check [TOTAL_MIB [THREADS]]
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "check/kinds.h"
#include "mem_available.h"

using namespace kxstress::check;

int main(int argc, char** argv) {
  const unsigned n = argc > 2 ? unsigned(std::stoul(argv[2])) : std::thread::hardware_concurrency();
  const uint64_t available = mem_available();
  const uint64_t total = argc > 1 ? std::stoull(argv[1]) << 20 : available / 100 * 85;
  // A third argument "plain" sweeps without vector lanes, for comparison.
  const bool vector = set_memory_vector(!(argc > 3 && std::string(argv[3]) == "plain"));
  set_memory_share(total / n);
  const uint64_t share = memory_bytes();
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::atomic<uint64_t> mismatches{0};
  std::atomic<unsigned> done{0};
  std::vector<std::thread> threads;
  std::vector<double> ends(n);
  std::vector<uint64_t> swept(n);
  const auto origin = std::chrono::steady_clock::now();
  for (unsigned t = 0; t < n; ++t)
    threads.emplace_back([&, t] {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(t, &set);
      pthread_setaffinity_np(pthread_self(), sizeof set, &set);
      // Pages touched before the window, as stressapptest allocates before
      // its own and as a verify round after the first finds them.
      if (uint64_t* b = memory_scratch()) std::memset(b, 0, share);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      const Result r = run_pass(descriptor_of(Kind::Memory), 0);
      ends[t] = std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
      swept[t] = r.memory_verified;
      mismatches += r.memory_mismatches + (r.digest != info(Kind::Memory).reference) + !r.ran;
      // Stay in the pool until every thread is done: a thread's buffer
      // leaves it when the thread ends.
      ++done;
      while (done.load() != n) std::this_thread::yield();
    });
  while (ready.load() != n) std::this_thread::yield();
  const double start = std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
  go = true;
  for (auto& t : threads) t.join();
  double end = 0;
  for (double e : ends) end = e > end ? e : end;
  // Fill, seven read-and-rewrite sweeps, one read sweep: 16 moves of each
  // chunk swept.
  uint64_t verified = 0, least = ~uint64_t{0}, most = 0;
  for (uint64_t v : swept) verified += v, least = v < least ? v : least, most = v > most ? v : most;
  const double moved = 2.0 * kMemoryRounds * double(verified);
  std::printf("{\"threads\": %u, \"share_bytes\": %llu, \"total_bytes\": %llu, \"available_bytes\": %llu, "
              "\"verified_bytes\": %llu, \"thread_min_bytes\": %llu, \"thread_max_bytes\": %llu, "
              "\"seconds\": %.3f, \"gb_per_s_moved\": %.3f, \"wrong\": %llu, \"vector\": %s}\n",
              n, static_cast<unsigned long long>(share), static_cast<unsigned long long>(share * n),
              static_cast<unsigned long long>(available), static_cast<unsigned long long>(verified),
              static_cast<unsigned long long>(least), static_cast<unsigned long long>(most), end - start,
              moved / (end - start) / 1e9, static_cast<unsigned long long>(mismatches.load()),
              vector ? "true" : "false");
  return mismatches.load() == 0 ? 0 : 1;
}
