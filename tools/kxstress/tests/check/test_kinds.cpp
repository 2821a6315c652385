// The checked workloads against the pinned references and the independent
// scalar model: model == reference, and every pass this processor (or the
// emulated one) can run == reference, bit for bit.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#  include <sys/mman.h>
#  include <unistd.h>
#endif

#include "check/fp32_vector/references.h"
#include "check/kinds.h"
#include "check/memory/references.h"
#include "model/check_model.h"

namespace {

using namespace kxstress::check;

unsigned lanes_of(Kind k) { return k == Kind::Sse2 ? 4 : k == Kind::Avx512 ? 16 : 8; }
bool fused(Kind k) { return k == Kind::AvxFma || k == Kind::Avx2 || k == Kind::Avx512; }

check_model::Outcome model_of(Kind k, uint64_t size, const check_model::Flip* flip = nullptr) {
  if (k == Kind::Memory) return check_model::memory_pass(size, seed_of(k), flip);
  return check_model::vector_pass(lanes_of(k), fused(k), seed_of(k), size, flip);
}

struct Scratch {
  void* p = KX_AllocBuffer(memory_bytes());
  ~Scratch() { KX_FreeBuffer(p); }
};

class EachCheck : public ::testing::TestWithParam<Kind> {};

std::string name_of(const ::testing::TestParamInfo<Kind>& p) {
  std::string n = info(p.param).name;
  for (char& c : n)
    if (c == '-') c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Checks, EachCheck,
                         ::testing::Values(Kind::Sse2, Kind::Avx, Kind::AvxFma, Kind::Avx2, Kind::Avx512, Kind::Memory),
                         name_of);

TEST_P(EachCheck, ModelGivesThePinnedReference) {
  const Kind k = GetParam();
  const check_model::Outcome o = model_of(k, pass_size(k));
  const Info& i = info(k);
  EXPECT_EQ(o.digest, i.reference);
  for (unsigned c = 0; c < kCheckpoints; ++c) EXPECT_EQ(o.checkpoints[c], i.reference_checkpoints[c]) << c;
  EXPECT_EQ(i.results, results_of(k, pass_size(k)));
}

TEST_P(EachCheck, PassGivesThePinnedReferenceWhereItRuns) {
  const Kind k = GetParam();
  Scratch s;
  const Result r = run(k, s.p);
  ASSERT_EQ(r.ran, supported(k));
  if (!r.ran) GTEST_SKIP() << info(k).name << " cannot run on this processor";
  EXPECT_EQ(r.digest, info(k).reference);
  for (unsigned c = 0; c < kCheckpoints; ++c) EXPECT_EQ(r.checkpoints[c], info(k).reference_checkpoints[c]) << c;
  EXPECT_EQ(r.memory_mismatches, 0u);
  EXPECT_TRUE(r.memory.empty());
}

// The gates against what the emulated processor is known to offer
// (KX_EXPECT_CAPS: the library's level mask; KX_EXPECT_FMA: 1 or 0).
TEST(CheckGates, FollowTheProcessor) {
  const char* caps = std::getenv("KX_EXPECT_CAPS");
  const char* fma = std::getenv("KX_EXPECT_FMA");
  if (!caps || !fma) GTEST_SKIP() << "no emulated processor described";
  const unsigned long mask = std::strtoul(caps, nullptr, 10);
  const bool has_fma = std::string(fma) == "1";
  EXPECT_EQ(supported(Kind::Sse2), (mask & 1) != 0);
  EXPECT_EQ(supported(Kind::Avx), (mask & 2) != 0);
  EXPECT_EQ(supported(Kind::AvxFma), (mask & 2) != 0 && has_fma);
  EXPECT_EQ(supported(Kind::Avx2), (mask & 4) != 0);
  EXPECT_EQ(supported(Kind::Avx512), (mask & 8) != 0);
  EXPECT_TRUE(supported(Kind::Memory));
}

// The AVX-512 pass's logic on any processor, over SIMDe.
TEST(CheckAvx512Portable, GivesThePinnedReference) {
  VectorStart start;
  make_start(Kind::Avx512, start);
  VectorPass p{&start, pass_size(Kind::Avx512), nullptr, {}};
  const uint32_t saved = _mm_getcsr();
  _mm_setcsr(kPassMxcsr);
  avx512_portable_pass(p);
  _mm_setcsr(saved);
  for (unsigned c = 0; c < kCheckpoints; ++c) EXPECT_EQ(p.checkpoints[c], info(Kind::Avx512).reference_checkpoints[c]);
}

// Whatever the caller's control word (here flush-to-zero, denormals-are-zero
// and round toward zero), a pass gives its reference and restores it.
TEST(CheckControlWord, OwnWordForThePassCallersWordAfter) {
  const uint32_t saved = _mm_getcsr();
  const uint32_t caller = 0x1F80 | 0x8040 | 0x6000;
  _mm_setcsr(caller);
  Scratch s;
  const Result r = run(Kind::Sse2, s.p);
  const uint32_t after = _mm_getcsr();
  _mm_setcsr(saved);
  EXPECT_EQ(after, caller);
  EXPECT_EQ(r.digest, info(Kind::Sse2).reference);
}

TEST(CheckTable, NamesLevelsAndResultCounts) {
  const char* names[] = {"sse2", "avx", "avx-fma", "avx2", "avx512", "memory"};
  const KX_IsaLevel levels[] = {KX_Sse2, KX_Avx, KX_Avx, KX_Avx2, KX_Avx512, KX_Generic};
  const unsigned widths[] = {128, 256, 256, 256, 512, 64}; // register widths; a memory word
  ASSERT_EQ(all().size(), 6u);
  for (unsigned n = 0; n < 6; ++n) {
    const Info& i = all()[n];
    EXPECT_EQ(static_cast<unsigned>(i.kind), n);
    EXPECT_STREQ(i.name, names[n]);
    EXPECT_EQ(i.level, levels[n]);
    EXPECT_EQ(result_bits(i.kind), widths[n]);
    EXPECT_EQ(i.needs_fma, i.kind == Kind::AvxFma || i.kind == Kind::Avx2);
    const uint64_t size = pass_size(i.kind);
    const uint64_t expect =
        i.kind == Kind::Memory ? 8 * size : 16 * size * check_model::results_per_step(fused(i.kind));
    EXPECT_EQ(i.results, expect) << i.name;
  }
  EXPECT_EQ(memory_bytes(), 8 * pass_size(Kind::Memory));
}

// Sized by the share (here odd, rounded down to whole grains), the pass
// leaves the model's last pattern in every word it owns.
TEST(CheckMemoryShare, SizedByTheShareLeavesTheModelsLastPattern) {
  struct Restore {
    ~Restore() { set_memory_share(0); }
  } restore;
  set_memory_share(3 * kMemoryGrain + 100);
  ASSERT_EQ(memory_bytes(), 3 * kMemoryGrain);
  // Both ways of sweeping: plain, and in vector lanes where this processor has them.
  for (const bool vector : {false, true}) {
    const bool lanes = set_memory_vector(vector);
    Scratch s;
    const Result r = run(Kind::Memory, s.p);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.digest, info(Kind::Memory).reference) << "vector lanes " << lanes;
    EXPECT_EQ(r.memory_mismatches, 0u);
    const uint64_t* w = static_cast<const uint64_t*>(s.p);
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < 3 * kMemoryGrain / 8; ++i)
      wrong += w[i] != check_model::memory_word(seed_of(Kind::Memory), i, 7);
    EXPECT_EQ(wrong, 0u) << "vector lanes " << lanes;
  }
  set_memory_vector(true);
  set_memory_share(1);
  EXPECT_EQ(memory_bytes(), kMemoryGrain); // never below one grain
  set_memory_share(0);
  EXPECT_EQ(memory_bytes(), 8 * pass_size(Kind::Memory));
}

// The pool: a share over 64 MiB is cut into chunks (64 MiB, then the rest).
// Each case runs on threads of its own, whose buffers leave the pool as
// they end.
constexpr uint64_t kMiB = uint64_t{1} << 20, kPoolShare = 66 * kMiB; // chunks of 64 and 2 MiB

// The words of `bytes` at `w`, cut into chunks as the pool cuts a share,
// that do not hold the model's last pattern (counted from each chunk's start).
uint64_t not_swept(const uint64_t* w, uint64_t bytes) {
  uint64_t wrong = 0;
  for (uint64_t at = 0; at < bytes; at += 64 * kMiB)
    for (uint64_t i = 0; i < std::min(64 * kMiB, bytes - at) / 8; ++i)
      wrong += w[at / 8 + i] != check_model::memory_word(seed_of(Kind::Memory), i, 7);
  return wrong;
}

struct PoolShare {
  PoolShare() { set_memory_share(kPoolShare); }
  ~PoolShare() {
    set_memory_share(0);
    set_memory_deadline(std::chrono::steady_clock::time_point::max());
  }
};

// A thread whose buffer is in the pool but that runs no pass (busy with
// another check, or slow) does not leave its share unswept: the pass of a
// free thread takes its chunks too, sweeps every word of them in full, and
// the process counts each chunk once however often it is swept.
TEST(CheckMemoryPool, AFreeThreadSweepsTheChunksOfABusyOne) {
  const PoolShare share;
  const uint64_t before = memory_verified_bytes();
  std::atomic<int> stage{0};
  Result idle_pass;
  uint64_t unswept = ~uint64_t{0};
  std::thread idle([&] {
    uint64_t* w = memory_scratch();
    ASSERT_NE(w, nullptr);
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    unswept = not_swept(w, kPoolShare); // what the other thread's pass left in this buffer
    idle_pass = run_pass(descriptor_of(Kind::Memory), 0);
  });
  while (stage.load() != 1) std::this_thread::yield();
  Result busy_pass;
  std::thread([&] { busy_pass = run_pass(descriptor_of(Kind::Memory), 0); }).join();
  stage = 2;
  idle.join();
  ASSERT_TRUE(busy_pass.ran);
  EXPECT_EQ(busy_pass.memory_verified, 2 * kPoolShare); // its own chunks and the idle thread's
  EXPECT_EQ(busy_pass.digest, info(Kind::Memory).reference);
  EXPECT_EQ(busy_pass.memory_mismatches, 0u);
  EXPECT_EQ(unswept, 0u);
  // Alone, the idle thread sweeps its own chunks again; none is counted twice.
  ASSERT_TRUE(idle_pass.ran);
  EXPECT_EQ(idle_pass.memory_verified, kPoolShare);
  EXPECT_EQ(idle_pass.digest, info(Kind::Memory).reference);
  EXPECT_EQ(memory_verified_bytes() - before, 2 * kPoolShare);
}

// After its deadline a pass takes no further chunk but finishes the one it
// holds (the first is always taken): only whole chunks count as verified.
TEST(CheckMemoryPool, APassPastItsDeadlineSweepsOneWholeChunk) {
  const PoolShare share;
  const uint64_t before = memory_verified_bytes();
  Result late, in_time;
  uint64_t unswept = ~uint64_t{0};
  std::thread([&] {
    set_memory_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    late = run_pass(descriptor_of(Kind::Memory), 0);
    const uint64_t after_late = memory_verified_bytes();
    unswept = not_swept(memory_scratch(), 64 * kMiB); // the first chunk, swept in full
    if (after_late - before != 64 * kMiB) unswept = ~uint64_t{0};
    set_memory_deadline(std::chrono::steady_clock::time_point::max());
    in_time = run_pass(descriptor_of(Kind::Memory), 0); // the chunk not yet swept
  }).join();
  ASSERT_TRUE(late.ran);
  EXPECT_EQ(late.memory_verified, 64 * kMiB);
  EXPECT_EQ(late.digest, info(Kind::Memory).reference);
  EXPECT_EQ(unswept, 0u);
  EXPECT_EQ(in_time.memory_verified, kPoolShare - 64 * kMiB);
  EXPECT_EQ(memory_verified_bytes() - before, kPoolShare);
}

// Pages of `bytes` at `p` the kernel holds in memory (Linux; -1 elsewhere).
long resident_pages(const void* p, uint64_t bytes) {
#ifdef __linux__
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> in((bytes + uint64_t(page) - 1) / uint64_t(page));
  if (mincore(const_cast<void*>(p), size_t(bytes), in.data()) != 0) return -1;
  return long(std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
#else
  (void)p, (void)bytes;
  return -1;
#endif
}

// The pool yields: a chunk never filled is filled only within what the
// allowance lets the pool hold, else it is given back unfilled; over the
// allowance a filled chunk is given back, its pages returned to the system;
// a thread keeps its last chunk whatever the allowance says.
TEST(CheckMemoryPool, GivesChunksBackToTheAllowanceAndKeepsOneAThread) {
  constexpr uint64_t share = 130 * kMiB; // chunks of 64, 64 and 2 MiB
  set_memory_share(share);
  std::atomic<uint64_t> allowed{66 * kMiB};
  set_memory_allowance([&](uint64_t) { return allowed.load(); });
  struct Restore {
    ~Restore() {
      set_memory_allowance({});
      set_memory_share(0);
    }
  } restore;
  Result within, shrunk, floor;
  uint64_t held_within = 0, held_shrunk = 0, held_floor = 0;
  const uint64_t given_before = memory_given_back_bytes();
  uint64_t given_back = 0;
  long resident_given = -2, resident_kept = -2;
  std::thread([&] {
    within = run_pass(descriptor_of(Kind::Memory), 0); // 64 MiB, the second 64 given back unfilled, then 2
    held_within = memory_held_bytes();
    allowed = 2 * kMiB;
    shrunk = run_pass(descriptor_of(Kind::Memory), 0); // the first chunk given back: only the 2 MiB left
    held_shrunk = memory_held_bytes();
    const uint64_t* w = memory_scratch();
    resident_given = resident_pages(w, 64 * kMiB);
    resident_kept = resident_pages(w + 128 * kMiB / 8, 2 * kMiB);
    allowed = 0;
    floor = run_pass(descriptor_of(Kind::Memory), 0); // the last chunk is kept
    held_floor = memory_held_bytes();
    given_back = memory_given_back_bytes() - given_before;
  }).join();
  for (const Result* r : {&within, &shrunk, &floor}) {
    ASSERT_TRUE(r->ran);
    EXPECT_EQ(r->digest, info(Kind::Memory).reference);
    EXPECT_EQ(r->memory_mismatches, 0u);
  }
  EXPECT_EQ(within.memory_verified, 66 * kMiB);
  EXPECT_EQ(held_within, 66 * kMiB);
  EXPECT_EQ(shrunk.memory_verified, 2 * kMiB);
  EXPECT_EQ(held_shrunk, 2 * kMiB);
  EXPECT_EQ(floor.memory_verified, 2 * kMiB);
  EXPECT_EQ(held_floor, 2 * kMiB);
  EXPECT_EQ(given_back, 128 * kMiB); // the one left unfilled and the one given back filled
#ifdef __linux__
  EXPECT_EQ(resident_given, 0);                    // the given-back chunk's pages went back
  EXPECT_EQ(resident_kept, long(2 * kMiB / 4096)); // the kept chunk is still there, filled
#endif
}

// The sweep patterns are what their names say (published definitions, not
// the code): walking ones hold one set bit, walking zeros one clear bit,
// neighbouring checkerboard words are complements, and each sweep's word
// differs from the one it overwrites.
TEST(CheckMemoryShare, PatternsAreWhatTheirNamesSay) {
  const uint64_t seed = seed_of(Kind::Memory);
  for (uint64_t i = 0; i < 130; ++i) {
    EXPECT_EQ(__builtin_popcountll(check_model::memory_word(seed, i, 1)), 1);
    EXPECT_EQ(__builtin_popcountll(check_model::memory_word(seed, i, 2)), 63);
    EXPECT_NE(check_model::memory_word(seed, i, 1), check_model::memory_word(seed, i + 1, 1)); // it walks
    EXPECT_EQ(check_model::memory_word(seed, i, 3), ~check_model::memory_word(seed, i + 1, 3));
    EXPECT_EQ(check_model::memory_word(seed, i, 4), ~check_model::memory_word(seed, i, 3));
    for (unsigned r = 1; r < 8; ++r)
      EXPECT_NE(check_model::memory_word(seed, i, r), check_model::memory_word(seed, i, r - 1));
  }
}

} // namespace

// The vector sweep against the model, one sweep at a time: a buffer holding
// the model's pattern `was` with one word planted wrong is verified and
// rewritten; the plant is the only difference found, handed back once with
// its line, and every other word then holds the model's next pattern. The
// tables are the model's random words with their spread taken off (word i
// of a random pattern is table[i % 512] ^ i * golden).
TEST(CheckMemoryShare, TheVectorSweepFindsAPlantedWordInEveryPattern) {
  if (!set_memory_vector(true)) GTEST_SKIP() << "no AVX2 here: the plain sweep runs";
  constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull, n = 1024;
  const uint64_t seed = seed_of(Kind::Memory);
  uint64_t fill[kMemoryTable], other[kMemoryTable];
  for (uint64_t j = 0; j < kMemoryTable; ++j) {
    fill[j] = check_model::memory_word(seed, j, 0) ^ j * kGolden;
    other[j] = check_model::memory_word(seed, j, 5) ^ j * kGolden;
  }
  struct Seen {
    std::vector<std::pair<uint64_t, std::vector<uint64_t>>> lines;
  };
  for (unsigned was = 0; was < 8; ++was)
    for (const uint64_t planted : {uint64_t{0}, uint64_t{5}, n / 2 - 1, n / 2 + 3, n - 1}) {
      void* buffer = KX_AllocBuffer(n * 8);
      ASSERT_NE(buffer, nullptr);
      uint64_t* w = static_cast<uint64_t*>(buffer);
      for (uint64_t i = 0; i < n; ++i) w[i] = check_model::memory_word(seed, i, was);
      const uint64_t flip = uint64_t{1} << (planted % 64);
      w[planted] ^= flip;
      Seen seen;
      MemorySweep s{w,
                    n,
                    seed,
                    fill,
                    other,
                    was,
                    0,
                    n / 2,
                    [](void* c, uint64_t k, const uint64_t* words) {
                      static_cast<Seen*>(c)->lines.push_back({k, std::vector<uint64_t>(words, words + 8)});
                    },
                    &seen};
      uint64_t found = memory_sweep_avx2(s);
      s.lo = n / 2, s.hi = n;
      found |= memory_sweep_avx2(s);
      const std::string at = "sweep " + std::to_string(was) + ", word " + std::to_string(planted);
      EXPECT_EQ(found, flip) << at;
      ASSERT_EQ(seen.lines.size(), 1u) << at;
      // Sweeps of even patterns go up, odd ones down: place k in sweep order
      // is the line at memory word k, or at n - 8 - k.
      const uint64_t k = seen.lines[0].first, first = was % 2 == 0 ? k : n - 8 - k;
      ASSERT_TRUE(first <= planted && planted < first + 8) << at << ": line at " << first;
      EXPECT_EQ(seen.lines[0].second[planted - first], check_model::memory_word(seed, planted, was) ^ flip) << at;
      uint64_t wrong = 0;
      for (uint64_t i = 0; i < n; ++i)
        if (was == 7)
          wrong += w[i] != (check_model::memory_word(seed, i, 7) ^ (i == planted ? flip : 0));
        else
          wrong += w[i] != check_model::memory_word(seed, i, was + 1);
      EXPECT_EQ(wrong, 0u) << at;
      KX_FreeBuffer(buffer);
    }
}

// The handoff: each pass reads whole what the pass before it (here labelled
// another CPU) wrote. A word corrupted between two passes is found at its
// address with the bits flipped, names the CPU that wrote it, and changes
// the digest at the last checkpoint; the pass after it is clean again.
TEST(CheckMemoryShare, TheHandoffFindsAWordCorruptedBetweenTwoCpus) {
  auto clean = [] {
    Result r;
    r.ran = true;
    r.checkpoints = info(Kind::Memory).reference_checkpoints;
    r.digest = info(Kind::Memory).reference;
    return r;
  };
  Result first = clean();
  handoff(3, first); // whatever came before: now CPU 3 wrote it
  Result second = clean();
  EXPECT_EQ(handoff(5, second), 3);
  EXPECT_EQ(second.memory_mismatches, 0u);
  EXPECT_EQ(second.digest, info(Kind::Memory).reference);

  uint64_t* words = handoff_words();
  ASSERT_NE(words, nullptr);
  const uint64_t at = kHandoffBytes / 8 / 3, was = words[at];
  words[at] ^= 0x80;
  Result third = clean();
  EXPECT_EQ(handoff(7, third), 5);
  ASSERT_EQ(third.memory_mismatches, 1u);
  ASSERT_EQ(third.memory.size(), 1u);
  EXPECT_EQ(third.memory[0].address, reinterpret_cast<uint64_t>(&words[at]));
  EXPECT_EQ(third.memory[0].expected, was);
  EXPECT_EQ(third.memory[0].actual, was ^ 0x80);
  EXPECT_EQ(third.memory[0].written_by, 5);
  EXPECT_NE(third.digest, info(Kind::Memory).reference);
  EXPECT_EQ(first_bad_checkpoint(Kind::Memory, third), kCheckpoints - 1);

  Result fourth = clean();
  EXPECT_EQ(handoff(3, fourth), 7);
  EXPECT_EQ(fourth.memory_mismatches, 0u);
  EXPECT_EQ(fourth.digest, info(Kind::Memory).reference);
}
