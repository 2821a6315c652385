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
// gives the same digest. Then handoff() reads the region shared by every
// CPU as the previous pass, most often on another CPU, left it.
//
// The tool's passes (shared_memory_pass) sweep chunks rather than one
// thread's buffer: every thread's buffer joins a pool, cut into chunks, and
// a pass takes the least swept free chunk, one at a time, so a thread that
// runs faster sweeps more of the total and none idles while another still
// sweeps its own share. Each chunk gets the whole fill and eight sweeps from
// the thread that took it.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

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

std::atomic<uint64_t> g_share{0}; // bytes per thread; 0: the shipped 16 MiB

// A chunk of some thread's buffer in the pool. `level`: the fills and sweeps
// it has had in full; `busy`: a pass holds it; `retired`: its owner is
// leaving, no pass may take it.
struct Chunk {
  uint64_t id;
  uint64_t* words;
  uint64_t count;
  const void* owner;
  uint64_t level = 0;
  bool busy = false, retired = false;
};

struct Pool {
  std::mutex mu;
  std::condition_variable released;
  std::vector<Chunk> chunks;
  uint64_t covered = 0; // bytes of chunks swept in full at least once
  uint64_t ids = 0;
};

Pool& the_pool() {
  static Pool* const p = new Pool; // never destroyed: threads may leave after exit starts
  return *p;
}

// A share cut into chunks of 64 MiB (on 2 MiB boundaries from the buffer's
// start, the last one the rest); a share of 64 MiB or less is one chunk.
// Small enough that a pass bound in time overruns it by a fraction of a
// second, large enough that taking one costs nothing beside sweeping it.
constexpr uint64_t kChunkBytes = uint64_t{64} << 20;
uint64_t chunk_bytes(uint64_t share) { return std::min(share, kChunkBytes); }

thread_local auto t_deadline = std::chrono::steady_clock::time_point::max();

// This thread's buffer in the pool, allocated on first use, taken out (once
// no pass holds a chunk of it) when the thread ends or the size changes.
class Member {
public:
  ~Member() { leave(); }
  // False: no memory for the buffer.
  bool join() {
    const uint64_t bytes = memory_bytes();
    if (words_ != nullptr && bytes == bytes_) return true;
    leave();
    words_ = static_cast<uint64_t*>(KX_AllocBuffer(bytes));
    if (words_ == nullptr) return false;
    bytes_ = bytes;
    Pool& pool = the_pool();
    const std::lock_guard lock(pool.mu);
    const uint64_t step = chunk_bytes(bytes);
    for (uint64_t at = 0; at < bytes; at += step)
      pool.chunks.push_back({++pool.ids, words_ + at / 8, std::min(step, bytes - at) / 8, this});
    chunks_ = (bytes + step - 1) / step;
    return true;
  }
  uint64_t* words() const { return words_; }
  uint64_t chunks() const { return chunks_; }

private:
  void leave() {
    if (words_ == nullptr) return;
    Pool& pool = the_pool();
    std::unique_lock lock(pool.mu);
    for (Chunk& c : pool.chunks)
      if (c.owner == this) c.retired = true;
    auto held = [&] {
      return std::any_of(pool.chunks.begin(), pool.chunks.end(),
                         [&](const Chunk& c) { return c.owner == this && c.busy; });
    };
    // A pass that never came back (a crash the guard caught) keeps its
    // chunk: the buffer is then left mapped rather than freed under it.
    // (A retired chunk still held is dropped when it is released.)
    const bool free = pool.released.wait_for(lock, std::chrono::seconds(60), [&] { return !held(); });
    std::erase_if(pool.chunks, [&](const Chunk& c) { return c.owner == this && !c.busy; });
    for (Chunk& c : pool.chunks)
      if (c.owner == this) c.owner = nullptr;
    lock.unlock();
    if (free) KX_FreeBuffer(words_);
    words_ = nullptr, bytes_ = 0, chunks_ = 0;
  }
  uint64_t* words_ = nullptr;
  uint64_t bytes_ = 0, chunks_ = 0;
};

thread_local Member t_member;

// The free chunk a pass takes next: the least swept, at most `most` sweeps
// (~0: any); -1 when there is none.
ptrdiff_t free_chunk(const Pool& pool, uint64_t most) {
  ptrdiff_t best = -1;
  for (size_t i = 0; i < pool.chunks.size(); ++i) {
    const Chunk& c = pool.chunks[i];
    if (c.busy || c.retired || c.level > most) continue;
    if (best < 0 || c.level < pool.chunks[size_t(best)].level) best = ptrdiff_t(i);
  }
  return best;
}

// The handoff region and who wrote it last, with which pattern.
struct Handoff {
  std::mutex mu;
  uint64_t* words = static_cast<uint64_t*>(KX_AllocBuffer(kHandoffBytes));
  uint64_t generation = 0; // 0: never written
  int writer = -1;
  ~Handoff() { KX_FreeBuffer(words); }
};

Handoff& the_handoff() {
  static Handoff h;
  return h;
}

// Word i of the handoff after generation g: random, different every time.
uint64_t handoff_word(uint64_t g, uint64_t i) { return mix64(g * kGolden ^ (i + 0x48414E444F4646ull)); }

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

void set_memory_deadline(std::chrono::steady_clock::time_point t) { t_deadline = t; }

uint64_t memory_pass_most_moved() {
  const uint64_t share = memory_bytes(), step = chunk_bytes(share);
  return 2 * kMemoryRounds * 2 * ((share + step - 1) / step * step);
}

uint64_t memory_verified_bytes() {
  Pool& pool = the_pool();
  const std::lock_guard lock(pool.mu);
  return pool.covered;
}

bool shared_memory_pass(uint64_t seed, const Fault* fault, Result& r) {
  Member& member = t_member;
  if (!member.join()) return false;
  Pool& pool = the_pool();
  // A pass sweeps the chunks of the level its first one had while any is
  // free, at most twice its own share's chunks (memory_pass_most_moved),
  // or stops after one once the deadline has passed. So the passes of a
  // round end together, within a chunk of each other.
  const uint64_t most = 2 * member.chunks();
  uint64_t taken = 0, level = 0;
  for (;;) {
    ptrdiff_t i = -1;
    Chunk c{};
    {
      std::unique_lock lock(pool.mu);
      if (taken != 0 && (taken >= most || std::chrono::steady_clock::now() >= t_deadline)) break;
      i = free_chunk(pool, taken == 0 ? ~uint64_t{0} : level);
      // Every chunk held by another pass (only when a thread's own chunks
      // are all someone else's): the first waits for one.
      while (i < 0 && taken == 0) {
        pool.released.wait(lock);
        i = free_chunk(pool, ~uint64_t{0});
      }
      if (i < 0) break;
      pool.chunks[size_t(i)].busy = true;
      c = pool.chunks[size_t(i)];
      if (taken == 0) level = c.level;
    }
    // The fault (in read order) falls in the first chunk.
    MemoryPass p{c.words, c.count, seed, taken == 0 ? fault : nullptr, {}, r.memory_mismatches, &r.memory};
    Fault within;
    if (p.fault != nullptr && p.fault->op >= kMemoryRounds * c.count) {
      within = *p.fault;
      within.op %= kMemoryRounds * c.count;
      p.fault = &within;
    }
    memory_pass(p);
    for (unsigned k = 0; k < kCheckpoints; ++k) r.checkpoints[k] |= p.checkpoints[k];
    r.memory_mismatches = p.mismatches;
    r.memory_verified += 8 * c.count;
    ++taken;
    {
      const std::lock_guard lock(pool.mu);
      // Found again by its id: the vector may have changed meanwhile.
      const auto k = std::find_if(pool.chunks.begin(), pool.chunks.end(), [&](const Chunk& x) { return x.id == c.id; });
      if (k->level++ == 0) pool.covered += 8 * k->count;
      k->busy = false;
      if (k->owner == nullptr) pool.chunks.erase(k); // its owner left without it
    }
    pool.released.notify_all();
  }
  return true;
}

uint64_t* memory_scratch() { return t_member.join() ? t_member.words() : nullptr; }

int handoff(unsigned cpu, Result& r) {
  Handoff& h = the_handoff();
  const std::lock_guard lock(h.mu);
  if (h.words == nullptr) return -1;
  constexpr uint64_t n = kHandoffBytes / 8;
  const int from = h.writer;
  uint64_t acc = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t seen = h.words[i];
    if (h.generation != 0) {
      const uint64_t expected = handoff_word(h.generation, i);
      if (seen != expected) [[unlikely]] {
        acc |= seen ^ expected;
        if (r.memory_mismatches++ < kKeptMismatches) {
          const uint64_t va = reinterpret_cast<uint64_t>(&h.words[i]);
          r.memory.push_back({va, expected, seen, physical_address(va), from});
        }
      }
    }
    h.words[i] = handoff_word(h.generation + 1, i);
  }
  ++h.generation;
  h.writer = static_cast<int>(cpu);
  r.checkpoints[kCheckpoints - 1] |= acc;
  r.digest = reduce(r.checkpoints.data(), kCheckpoints);
  return from;
}

uint64_t* handoff_words() { return the_handoff().words; }

bool set_memory_vector(bool on) {
  g_vector.store(on ? 1 : 0);
  return on && memory_vector_allowed();
}

} // namespace kxstress::check
