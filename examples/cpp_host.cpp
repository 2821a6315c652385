// A kx host in C++: every supported run once per CPU, stopped after a
// second through one shared flag.
#include <kx.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

int main() {
  struct Run {
    const char* name;
    KX_RunFn fn;
    int32_t level;
  };
  const Run runs[] = {{"Generic", KX_Run_Generic, KX_Generic},
                      {"SSE2", KX_Run_SSE2, KX_Sse2},
                      {"AVX", KX_Run_AVX, KX_Avx},
                      {"AVX2", KX_Run_AVX2, KX_Avx2},
                      {"AVX512", KX_Run_AVX512, KX_Avx512}};
  std::vector<Run> usable;
  for (const Run& r : runs)
    if (KX_QueryCapabilities(r.level) == 1) usable.push_back(r);

  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  int32_t stop = 0; // written through std::atomic_ref, read by the runs
  struct Slot {
    Run run;
    void* buffer;
    KX_RunStatus status;
  };
  // Every buffer first: a shortage ends the host before any run starts.
  std::vector<Slot> slots;
  for (unsigned i = 0; i < n; ++i) slots.push_back({usable[i % usable.size()], KX_AllocBuffer(1 << 20), KX_Ok});
  bool ok = true;
  for (const Slot& s : slots) ok = ok && s.buffer != nullptr;

  std::vector<std::thread> threads;
  if (ok) {
    try {
      for (Slot& s : slots) threads.emplace_back([&s, &stop] { s.status = s.run.fn(s.buffer, 1 << 20, 0, 0, &stop); });
      std::this_thread::sleep_for(std::chrono::seconds(1));
    } catch (const std::system_error& e) { // a thread that could not start
      std::fprintf(stderr, "thread %zu: %s\n", threads.size(), e.what());
      ok = false;
    }
  }
  // Stop and join whatever started, on every path: a joinable std::thread
  // left behind would end the program in std::terminate.
  std::atomic_ref<int32_t>(stop).store(1, std::memory_order_relaxed);
  int failed = ok ? 0 : 1;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    threads[i].join();
    uint32_t bits;
    std::memcpy(&bits, slots[i].buffer, 4);
    std::printf("thread %2zu %-7s status %d first bytes 0x%08x\n", i, slots[i].run.name, int(slots[i].status), bits);
    failed |= slots[i].status != KX_Ok;
  }
  for (const Slot& s : slots) KX_FreeBuffer(s.buffer); // nullptr is allowed
  return failed;
}
