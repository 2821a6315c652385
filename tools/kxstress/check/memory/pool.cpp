#include "check/baseline.h"

// The memory check's pool and handoff, shared by every thread.
//
// The tool's passes (shared_memory_pass) sweep chunks rather than one
// thread's buffer: every thread's buffer joins a pool, cut into chunks, and
// a pass takes the least swept free chunk, one at a time, so a thread that
// runs faster sweeps more of the total and none idles while another still
// sweeps its own share. Each chunk gets the whole fill and eight sweeps from
// the thread that took it (memory.cpp). After its sweeps every pass reads
// the handoff: the region shared by every CPU, as the previous pass, most
// often on another CPU, left it.
//
// Unlike the sweeps, this file is built with the thread sanitizer where the
// build has it: its state is what the threads share.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#ifdef _WIN32
#  include <pthread.h>
#endif

#include "check/digest.h"
#include "check/kind_passes.h"

#ifdef _WIN32
#  include <windows.h>
#else
#  include <sys/mman.h>
#endif

namespace kxstress::check {
namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

std::atomic<uint64_t> g_share{0}; // bytes per thread; 0: the shipped 16 MiB

// A chunk of some thread's buffer in the pool. `level`: the fills and sweeps
// it has had in full; `busy`: a pass holds it; `retired`: its owner is
// leaving, or it was given back: no pass may take it; `touched`: a pass
// took it, so its pages are in memory unless `given_back`.
struct Chunk {
  uint64_t id;
  uint64_t* words;
  uint64_t count;
  const void* owner; // null once its owner left: the last release frees `buffer`
  uint64_t* buffer;  // the owner's whole buffer
  uint64_t level = 0;
  bool busy = false, retired = false;
  bool touched = false, given_back = false;
};

struct Pool {
  std::mutex mu;
  std::condition_variable released;
  std::vector<Chunk> chunks;
  uint64_t covered = 0;    // bytes of chunks swept in full at least once
  uint64_t given_back = 0; // bytes of chunks given back
  uint64_t ids = 0;
};

Pool& the_pool() {
  static Pool* const p = new Pool; // never destroyed: threads may leave after exit starts
  return *p;
}

// Lets go of chunk `id` after a pass (pool.mu held). A chunk whose owner left goes with
// it; returns the owner's buffer when that was its last chunk, to be freed
// once the lock is let go.
uint64_t* release_chunk(Pool& pool, uint64_t id, bool swept) {
  const auto k = std::find_if(pool.chunks.begin(), pool.chunks.end(), [&](const Chunk& x) { return x.id == id; });
  if (k == pool.chunks.end()) return nullptr;
  if (swept && k->level++ == 0) pool.covered += 8 * k->count;
  k->busy = false;
  if (k->owner != nullptr) return nullptr;
  uint64_t* const buffer = k->buffer;
  pool.chunks.erase(k);
  const bool last =
      std::none_of(pool.chunks.begin(), pool.chunks.end(), [&](const Chunk& c) { return c.buffer == buffer; });
  return last ? buffer : nullptr;
}

// A share cut into chunks of 64 MiB (on 2 MiB boundaries from the buffer's
// start, the last one the rest); a share of 64 MiB or less is one chunk.
// Small enough that a pass bound in time overruns it by a fraction of a
// second, large enough that taking one costs nothing beside sweeping it.
constexpr uint64_t kChunkBytes = uint64_t{64} << 20;
uint64_t chunk_bytes(uint64_t share) { return std::min(share, kChunkBytes); }

// The longest a pass waits for a free chunk before it goes on without one.
constexpr auto kChunkWait = std::chrono::seconds(2);

thread_local auto t_deadline = std::chrono::steady_clock::time_point::max();

std::function<uint64_t(uint64_t)> g_allowance; // empty: hold every chunk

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
      pool.chunks.push_back({++pool.ids, words_ + at / 8, std::min(step, bytes - at) / 8, this, words_});
    chunks_ = (bytes + step - 1) / step;
    return true;
  }
  uint64_t* words() const { return words_; }
  uint64_t chunks() const { return chunks_; }

  // The chunk this thread's pass holds (its id; 0: none). Still set when a
  // pass begins, or when the thread leaves: the last pass never came back
  // (the guard ended it), and nobody else will give that chunk back.
  uint64_t holding = 0;
  void drop_abandoned() {
    if (holding == 0) return;
    Pool& pool = the_pool();
    uint64_t* freed = nullptr;
    {
      const std::lock_guard lock(pool.mu);
      freed = release_chunk(pool, holding, false);
      holding = 0;
    }
    pool.released.notify_all();
    if (freed != nullptr) KX_FreeBuffer(freed);
  }

private:
  // Never waits: a chunk another pass still holds goes with that pass's
  // release, and the last one frees the buffer. A pass that crashed holds
  // its chunk until its own thread drops it (drop_abandoned); on a thread
  // that never does, the buffer stays mapped rather than freed under it.
  void leave() {
    drop_abandoned();
    if (words_ == nullptr) return;
    Pool& pool = the_pool();
    bool held = false;
    {
      const std::lock_guard lock(pool.mu);
      std::erase_if(pool.chunks, [&](const Chunk& c) { return c.owner == this && !c.busy; });
      for (Chunk& c : pool.chunks)
        if (c.owner == this) c.owner = nullptr, c.retired = true, held = true;
    }
    if (!held) KX_FreeBuffer(words_);
    words_ = nullptr, bytes_ = 0, chunks_ = 0;
  }
  uint64_t* words_ = nullptr;
  uint64_t bytes_ = 0, chunks_ = 0;
};

#ifdef _WIN32
// MinGW-w64: a thread's thread_local storage (GCC's emulated TLS) is freed
// by a pthread key destructor when the thread's function returns, before the
// C++ thread_local destructors run; a Member there would leave on freed
// memory (and, touching a thread_local, make it anew, over and over). So the
// member lives on the heap and leaves from a key destructor of its own,
// touching nothing thread-local.
Member& this_member() {
  static const pthread_key_t key = [] {
    pthread_key_t k{};
    pthread_key_create(&k, [](void* m) { delete static_cast<Member*>(m); });
    return k;
  }();
  thread_local Member* t = nullptr;
  if (t == nullptr) pthread_setspecific(key, t = new Member);
  return *t;
}
#else
thread_local Member t_member;
Member& this_member() { return t_member; }
#endif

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

// Bytes of chunks filled (or being filled) and not given back.
uint64_t held(const Pool& pool) {
  uint64_t bytes = 0;
  for (const Chunk& c : pool.chunks)
    if (c.touched && !c.given_back) bytes += 8 * c.count;
  return bytes;
}

// Whether chunk i's owner keeps another chunk: a thread never gives up its last.
bool owner_keeps_another(const Pool& pool, size_t i) {
  const Chunk& c = pool.chunks[i];
  if (c.owner == nullptr) return false;
  for (size_t k = 0; k < pool.chunks.size(); ++k)
    if (k != i && pool.chunks[k].owner == c.owner && !pool.chunks[k].retired) return true;
  return false;
}

// Returns the chunk's pages to the system. Under the pool's lock, so that
// its owner cannot free the buffer meanwhile; no pass reads it again.
void give_back(Pool& pool, Chunk& c) {
  c.retired = c.given_back = true;
  pool.given_back += 8 * c.count;
  if (!c.touched) return;
#ifdef _WIN32
  VirtualFree(c.words, SIZE_T(8 * c.count), MEM_DECOMMIT);
#else
  madvise(c.words, size_t(8 * c.count), MADV_DONTNEED);
#endif
}

// Gives free filled chunks back, the most swept first, until the pool holds
// at most `allowed` bytes or none is left to give.
void yield_to(Pool& pool, uint64_t allowed) {
  for (uint64_t now = held(pool); now > allowed;) {
    ptrdiff_t pick = -1;
    for (size_t i = 0; i < pool.chunks.size(); ++i) {
      const Chunk& c = pool.chunks[i];
      if (c.busy || c.retired || !c.touched || !owner_keeps_another(pool, i)) continue;
      if (pick < 0 || c.level > pool.chunks[size_t(pick)].level) pick = ptrdiff_t(i);
    }
    if (pick < 0) return;
    Chunk& c = pool.chunks[size_t(pick)];
    give_back(pool, c);
    now -= 8 * c.count;
  }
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

void set_memory_share(uint64_t bytes) {
  g_share.store(bytes == 0 ? 0 : std::max(kMemoryGrain, bytes / kMemoryGrain * kMemoryGrain));
}

uint64_t memory_share() { return g_share.load(); }

void set_memory_deadline(std::chrono::steady_clock::time_point t) { t_deadline = t; }

void set_memory_allowance(std::function<uint64_t(uint64_t)> allowance) { g_allowance = std::move(allowance); }

uint64_t memory_held_bytes() {
  Pool& pool = the_pool();
  const std::lock_guard lock(pool.mu);
  return held(pool);
}

uint64_t memory_given_back_bytes() {
  Pool& pool = the_pool();
  const std::lock_guard lock(pool.mu);
  return pool.given_back;
}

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
  Member& member = this_member();
  member.drop_abandoned();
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
    // What the machine lets the pool hold, asked outside the lock (it reads
    // the system's files); acted on at this boundary between chunks.
    const uint64_t allowed = g_allowance ? g_allowance(memory_held_bytes()) : ~uint64_t{0};
    {
      std::unique_lock lock(pool.mu);
      if (taken != 0 && (taken >= most || std::chrono::steady_clock::now() >= t_deadline)) break;
      yield_to(pool, allowed);
      // A chunk never filled is filled only while the pool stays within
      // what it may hold; else it is given back unfilled.
      auto next = [&](uint64_t most_level) {
        for (;;) {
          const ptrdiff_t k = free_chunk(pool, most_level);
          if (k < 0) return k;
          const Chunk& x = pool.chunks[size_t(k)];
          if (x.touched || held(pool) + 8 * x.count <= allowed || !owner_keeps_another(pool, size_t(k))) return k;
          give_back(pool, pool.chunks[size_t(k)]);
        }
      };
      i = next(taken == 0 ? ~uint64_t{0} : level);
      // Every chunk held by another pass (only when a thread's own chunks
      // are all someone else's): the first waits for one, a while (one a
      // crashed pass holds may not come back soon).
      const auto give_up = std::chrono::steady_clock::now() + kChunkWait;
      while (i < 0 && taken == 0 && pool.released.wait_until(lock, give_up) == std::cv_status::no_timeout)
        i = next(~uint64_t{0});
      if (i < 0) break;
      pool.chunks[size_t(i)].busy = true;
      pool.chunks[size_t(i)].touched = true;
      c = pool.chunks[size_t(i)];
      member.holding = c.id;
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
    uint64_t* freed = nullptr;
    {
      const std::lock_guard lock(pool.mu);
      freed = release_chunk(pool, c.id, true); // found again by its id: the vector may have changed meanwhile
      member.holding = 0;
    }
    pool.released.notify_all();
    if (freed != nullptr) KX_FreeBuffer(freed); // its owner left while this pass held its last chunk
  }
  return true;
}

uint64_t* memory_scratch() {
  Member& member = this_member();
  return member.join() ? member.words() : nullptr;
}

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

} // namespace kxstress::check
