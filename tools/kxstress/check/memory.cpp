#include "check/baseline.h"

// The checked memory pass, in the spirit of stressapptest and memtester:
// fill the thread's share with random words, then sweep it eight times,
// alternately up and down. Each sweep verifies every word against the
// pattern the previous sweep left and rewrites it with the next pattern:
// walking ones, walking zeros, a checkerboard and its inverse, random words
// and their complement. The eighth sweep only reads, so every write is read
// back once. A word that reads back wrong is counted and its virtual (and,
// where the kernel tells, physical) address kept with the expected and actual
// values. The digest folds the differences, so a correct pass of any size
// gives the same digest.
#include <algorithm>
#include <atomic>

#include "check/digest.h"
#include "check/passes.h"

#ifdef __linux__
#  include <fcntl.h>
#  include <unistd.h>
#endif

namespace kxstress::check {
namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kOdd = 0xAAAAAAAAAAAAAAAAull, kEven = 0x5555555555555555ull;

// What word i holds after sweep r (0: the fill).
template <unsigned R> inline uint64_t word(uint64_t seed, uint64_t i) {
  if constexpr (R == 0) return mix64(seed + i * kGolden);                            // random words
  if constexpr (R == 1) return uint64_t{1} << ((i + seed) & 63);                     // walking ones
  if constexpr (R == 2) return ~(uint64_t{1} << ((i + seed + 32) & 63));             // walking zeros
  if constexpr (R == 3) return (i & 1) ? kOdd : kEven;                               // checkerboard
  if constexpr (R == 4) return (i & 1) ? kEven : kOdd;                               // its inverse
  if constexpr (R == 5) return mix64((seed ^ 0xC2B2AE3D27D4EB4Full) + i * kGolden);  // other random words
  if constexpr (R == 6) return ~mix64((seed ^ 0xC2B2AE3D27D4EB4Full) + i * kGolden); // their complement
  if constexpr (R == 7) return ~mix64(seed + i * kGolden);                           // the fill's complement
  return 0;
}

static_assert(kMemoryRounds == 8 && kMemoryRounds * 2 == kCheckpoints, "two checkpoints per sweep");

#ifdef __linux__
// The physical address behind `va`, or 0 when the kernel does not say (it
// gives frame numbers to root only).
uint64_t physical_address(uint64_t va) {
  static const long page = sysconf(_SC_PAGESIZE);
  const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint64_t entry = 0;
  const off_t at = static_cast<off_t>(va / page * 8);
  const bool got = pread(fd, &entry, 8, at) == 8;
  close(fd);
  const uint64_t frame = entry & ((uint64_t{1} << 55) - 1);
  if (!got || (entry >> 63) == 0 || frame == 0) return 0;
  return frame * page + va % page;
}
#else
uint64_t physical_address(uint64_t) { return 0; }
#endif

struct Sweep {
  MemoryPass& p;
  uint64_t bad_read = ~uint64_t{0}, flip = 0; // the injected fault, in read order
  uint64_t reads = 0;                         // reads before this sweep

  // Reads word i (the `k`-th read of the sweep), compares it, rewrites it.
  template <unsigned Was, unsigned Now, bool kInject> inline uint64_t step(uint64_t* w, uint64_t i, uint64_t k) {
    uint64_t v = w[i];
    if constexpr (kInject)
      if (reads + k == bad_read) v ^= flip;
    const uint64_t expected = word<Was>(p.seed, i);
    const uint64_t diff = v ^ expected;
    if (diff != 0) [[unlikely]] {
      if (p.mismatches++ < kKeptMismatches) {
        const uint64_t va = reinterpret_cast<uint64_t>(&w[i]);
        p.first->push_back({va, expected, v, physical_address(va)});
      }
    }
    if constexpr (Now != 0) w[i] = word<Now>(p.seed, i);
    return diff;
  }

  // Sweep `Was` -> `Now` (Now == 0: read only), two checkpoints.
  template <unsigned Was, unsigned Now, bool kInject> void run() {
    uint64_t* const w = p.words;
    const uint64_t n = p.count, half = n / 2;
    const bool up = (Was % 2) == 0;
    for (unsigned part = 0; part < 2; ++part) {
      uint64_t acc = 0;
      if (up)
        for (uint64_t k = part * half; k < (part + 1) * half; ++k) acc |= step<Was, Now, kInject>(w, k, k);
      else
        for (uint64_t k = part * half; k < (part + 1) * half; ++k) acc |= step<Was, Now, kInject>(w, n - 1 - k, k);
      p.checkpoints[Was * 2 + part] = acc;
    }
    reads += n;
  }
};

template <bool kInject> void memory_body(MemoryPass& p) {
  Sweep s{p};
  if constexpr (kInject) {
    s.bad_read = p.fault->op;
    s.flip = uint64_t{1} << (p.fault->bit % 64);
  }
  uint64_t* const w = p.words;
  for (uint64_t i = 0; i < p.count; ++i) w[i] = word<0>(p.seed, i);
  s.run<0, 1, kInject>();
  s.run<1, 2, kInject>();
  s.run<2, 3, kInject>();
  s.run<3, 4, kInject>();
  s.run<4, 5, kInject>();
  s.run<5, 6, kInject>();
  s.run<6, 7, kInject>();
  s.run<7, 0, kInject>(); // the last writes, read back
}

std::atomic<uint64_t> g_share{0}; // bytes per thread; 0: the shipped 16 MiB

} // namespace

void memory_pass(MemoryPass& p) {
#ifdef KXSTRESS_INJECTION
  if (p.fault) {
    memory_body<true>(p);
    return;
  }
#endif
  memory_body<false>(p);
}

void set_memory_share(uint64_t bytes) {
  g_share.store(bytes == 0 ? 0 : std::max(kMemoryGrain, bytes / kMemoryGrain * kMemoryGrain));
}

uint64_t memory_share() { return g_share.load(); }

} // namespace kxstress::check
