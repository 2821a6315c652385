#include "check/baseline.h"

// The checked memory pass, in the spirit of stressapptest and memtester
// (its sweeps in AVX2 lanes, memory_avx2.cpp, where the processor has them):
// fill the thread's share with random words, then sweep it eight times,
// alternately up and down. Each sweep verifies every word against the
// pattern the previous sweep left and rewrites it with the next pattern:
// walking ones, walking zeros, a checkerboard and its inverse, random words
// and their complement. The eighth sweep only reads, so every write is read
// back once. A word that reads back wrong is counted and its virtual (and,
// where the kernel tells, physical) address kept with the expected and actual
// values. The digest folds the differences, so a correct pass of any size
// gives the same digest.
//
// The tool's passes sweep chunks of a pool shared by every thread
// (memory_pool.cpp) rather than one thread's buffer.
#include <atomic>

#include "check/digest.h"
#include "check/kind_passes.h"
#include "check/seam.h"

#ifdef __linux__
#  include <fcntl.h>
#  include <unistd.h>
#endif

namespace kxstress::check {
namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kOdd = 0xAAAAAAAAAAAAAAAAull, kEven = 0x5555555555555555ull;

// Random words cost a table load and a multiply, not a hash per word: word
// i is table[i % 512] ^ i * kGolden, the two tables made once per pass from
// the seed (8 KiB, they stay in L1).
constexpr uint64_t kTable = kMemoryTable;
struct Tables {
  uint64_t fill[kTable], other[kTable];
};

// What word i holds after sweep r (0: the fill).
template <unsigned R> inline uint64_t word(const Tables& t, uint64_t seed, uint64_t i) {
  const uint64_t spread = i * kGolden;
  if constexpr (R == 0) return t.fill[i % kTable] ^ spread;              // random words
  if constexpr (R == 1) return uint64_t{1} << ((i + seed) & 63);         // walking ones
  if constexpr (R == 2) return ~(uint64_t{1} << ((i + seed + 32) & 63)); // walking zeros
  if constexpr (R == 3) return (i & 1) ? kOdd : kEven;                   // checkerboard
  if constexpr (R == 4) return (i & 1) ? kEven : kOdd;                   // its inverse
  if constexpr (R == 5) return t.other[i % kTable] ^ spread;             // other random words
  if constexpr (R == 6) return ~(t.other[i % kTable] ^ spread);          // their complement
  if constexpr (R == 7) return ~(t.fill[i % kTable] ^ spread);           // the fill's complement
  return 0;
}

static_assert(kMemoryRounds == 8 && kMemoryRounds * 2 == kCheckpoints, "two checkpoints per sweep");
} // namespace

#ifdef __linux__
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

namespace {

struct Sweep {
  MemoryPass& p;
  const Tables& t;
  uint64_t bad_read = ~uint64_t{0}, flip = 0; // the injected fault, in read order
  uint64_t reads = 0;                         // reads before this sweep

  // The words of a line that read back wrong, kept (the cold path).
  template <unsigned Was, bool kUp> void record(uint64_t* w, uint64_t k, const uint64_t* seen) {
    for (unsigned j = 0; j < 8; ++j) {
      const uint64_t i = kUp ? k + j : p.count - 1 - k - j;
      const uint64_t expected = word<Was>(t, p.seed, i);
      if (seen[j] == expected) continue;
      if (p.mismatches++ < kKeptMismatches) {
        const uint64_t va = reinterpret_cast<uint64_t>(&w[i]);
        p.first->push_back({va, expected, seen[j], physical_address(va)});
      }
    }
  }

  // Reads `lo` to `hi` of the sweep in its direction; the OR of the
  // differences. A line at a time, without a branch per word: only a line
  // with a difference is looked at again.
  template <unsigned Was, unsigned Now, bool kInject, bool kUp> uint64_t part(uint64_t lo, uint64_t hi) {
    uint64_t* __restrict const w = p.words;
    const uint64_t n = p.count, seed = p.seed, bad = bad_read - reads, f = flip;
    const Tables local = t; // 8 KiB on the stack: stores to w cannot alias it
    uint64_t acc = 0;
    for (uint64_t k = lo; k < hi; k += 8) {
      uint64_t seen[8], line = 0;
      for (unsigned j = 0; j < 8; ++j) {
        const uint64_t i = kUp ? k + j : n - 1 - k - j;
        uint64_t v = w[i];
        if constexpr (kInject)
          if (k + j == bad) v ^= f;
        seen[j] = v;
        line |= v ^ word<Was>(local, seed, i);
        if constexpr (Now != 0) w[i] = word<Now>(local, seed, i);
      }
      if (line != 0) [[unlikely]]
        record<Was, kUp>(w, k, seen);
      acc |= line;
    }
    return acc;
  }

  // A line the vector sweep found different: its words, from memory order
  // to sweep order, recorded as the plain sweep records them.
  template <unsigned Was> static void bad_line(void* context, uint64_t k, const uint64_t* seen) {
    Sweep& s = *static_cast<Sweep*>(context);
    constexpr bool kUp = (Was % 2) == 0;
    uint64_t ordered[8];
    for (unsigned j = 0; j < 8; ++j) ordered[j] = seen[kUp ? j : 7 - j];
    s.record<Was, kUp>(s.p.words, k, ordered);
  }

  // Sweep `Was` -> `Now` (Now == 0: read only), two checkpoints; in vector
  // lanes where the processor has them (never with an injected fault).
  template <unsigned Was, unsigned Now, bool kInject> void run(bool vector) {
    const uint64_t half = p.count / 2;
    constexpr bool kUp = (Was % 2) == 0;
    if (!kInject && vector) {
      MemorySweep v{p.words, p.count, p.seed, t.fill, t.other, Was, 0, half, &bad_line<Was>, this};
      p.checkpoints[Was * 2] = memory_sweep_avx2(v);
      v.lo = half, v.hi = p.count;
      p.checkpoints[Was * 2 + 1] = memory_sweep_avx2(v);
    } else {
      p.checkpoints[Was * 2] = part<Was, Now, kInject, kUp>(0, half);
      p.checkpoints[Was * 2 + 1] = part<Was, Now, kInject, kUp>(half, p.count);
    }
    reads += p.count;
  }
};

std::atomic<int> g_vector{-1}; // -1: as the processor allows

// Whether the sweeps run in AVX2 lanes: the AVX2 gate, and 32-byte aligned
// buffers (KX_AllocBuffer's are page aligned).
bool memory_vector_allowed() {
  static const bool avx2 = KX_QueryCapabilities(KX_Avx2) == 1;
  return avx2;
}

bool memory_vector() {
  const int forced = g_vector.load();
  return forced < 0 ? memory_vector_allowed() : forced == 1 && memory_vector_allowed();
}

template <bool kInject> void memory_body(MemoryPass& p) {
  Tables t;
  for (uint64_t j = 0; j < kTable; ++j) {
    t.fill[j] = mix64(p.seed + j * kGolden);
    t.other[j] = mix64((p.seed ^ 0xC2B2AE3D27D4EB4Full) + j * kGolden);
  }
  Sweep s{p, t};
  if constexpr (kInject) {
    s.bad_read = p.fault->op;
    s.flip = uint64_t{1} << (p.fault->bit % 64);
  }
  uint64_t* const w = p.words;
  const bool vector = memory_vector();
  if (vector)
    memory_sweep_avx2({w, p.count, p.seed, t.fill, t.other, kMemoryFill, 0, 0, nullptr, nullptr});
  else
    for (uint64_t i = 0; i < p.count; ++i) w[i] = word<0>(t, p.seed, i);
  s.run<0, 1, kInject>(vector);
  s.run<1, 2, kInject>(vector);
  s.run<2, 3, kInject>(vector);
  s.run<3, 4, kInject>(vector);
  s.run<4, 5, kInject>(vector);
  s.run<5, 6, kInject>(vector);
  s.run<6, 7, kInject>(vector);
  s.run<7, 0, kInject>(vector); // the last writes, read back
}

} // namespace

void memory_pass(MemoryPass& p) { with_seam<memory_body<false>, memory_body<true>>(p); }

bool set_memory_vector(bool on) {
  g_vector.store(on ? 1 : 0);
  return on && memory_vector_allowed();
}

} // namespace kxstress::check
