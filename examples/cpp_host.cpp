// A kx host in C++: every supported run once per CPU, stopped after a
// second through one shared flag.
#include <kx.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
  std::vector<Slot> slots;
  for (unsigned i = 0; i < n; ++i) slots.push_back({usable[i % usable.size()], KX_AllocBuffer(1 << 20), KX_Ok});
  std::vector<std::thread> threads;
  for (Slot& s : slots) {
    if (s.buffer == nullptr) return 1;
    threads.emplace_back([&s, &stop] { s.status = s.run.fn(s.buffer, 1 << 20, 0, 0, &stop); });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::atomic_ref<int32_t>(stop).store(1, std::memory_order_relaxed);
  int failed = 0;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    threads[i].join();
    uint32_t bits;
    std::memcpy(&bits, slots[i].buffer, 4);
    std::printf("thread %2zu %-7s status %d first bytes 0x%08x\n", i, slots[i].run.name, int(slots[i].status), bits);
    failed |= slots[i].status != KX_Ok;
    KX_FreeBuffer(slots[i].buffer);
  }
  return failed;
}
