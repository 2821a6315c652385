#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "kx.h"
#include "model/memory_model.h"

namespace {

std::vector<uint64_t> random_words(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> v(n);
  for (auto& w : v) w = rng();
  return v;
}

// Finds the iteration count after which the model's buffer equals `actual`;
// -1 when none up to `limit` does.
int64_t iterations_matching(const std::vector<uint64_t>& initial, const std::vector<uint64_t>& actual, uint64_t size,
                            uint32_t mode, int64_t limit) {
  model::GenericRun m(initial, size, mode);
  for (int64_t k = 0; k <= limit; ++k) {
    if (m.first_word_if_ended() == actual[0] && m.buffer_if_ended() == actual) return k;
    m.iterate();
  }
  return -1;
}

} // namespace

TEST(GenericRun, RejectsBadArgumentsWithoutTouchingAnything) {
  std::vector<uint64_t> buf = random_words(8, 1), before = buf;
  int32_t flag = 0;
  EXPECT_EQ(KX_Run_Generic(nullptr, 4096, 0, 10, &flag), KX_InvalidArgument);
  EXPECT_EQ(KX_Run_Generic(nullptr, 0, 0, 0, nullptr), KX_InvalidArgument);
  EXPECT_EQ(KX_Run_Generic(buf.data(), 63, 0, 10, &flag), KX_InvalidArgument);
  EXPECT_EQ(KX_Run_Generic(buf.data(), 0, 0, 10, &flag), KX_InvalidArgument);
  // No flag and no deadline: nothing could end the run.
  EXPECT_EQ(KX_Run_Generic(buf.data(), 64, 0, 0, nullptr), KX_InvalidArgument);
  EXPECT_EQ(buf, before);
  EXPECT_EQ(flag, 0);
}

TEST(GenericRun, FlagAlreadySetAppliesOnlyTheFinalXor) {
  for (uint32_t mode : {0u, 1u, 2u, 3u, 4u, 7u, 0xFFFFFFFFu}) {
    std::vector<uint64_t> buf = random_words(64, mode), before = buf;
    int32_t flag = 1;
    ASSERT_EQ(KX_Run_Generic(buf.data(), 512, mode, 0, &flag), KX_Ok);
    before[0] ^= 0xf00dfacecafebabeull;
    EXPECT_EQ(buf, before) << "mode " << mode;
    EXPECT_EQ(flag, 1);
  }
}

// Runs bounded by a short deadline end after some number of iterations;
// the buffer must be exactly the model's after that many.
TEST(GenericRun, DeadlineBoundedRunsMatchTheModel) {
  struct Case {
    uint64_t size;
    uint32_t mode;
  };
  const uint64_t sizes[] = {64, 100, 4096, 8192, 3 * 64 + 65536};
  const uint32_t modes[] = {0, 1, 2, 3, 5};
  int64_t longest = 0;
  for (uint64_t size : sizes)
    for (uint32_t mode : modes) {
      const size_t words = (size + 63) / 64 * 8 + 8; // room past `size` that must stay untouched
      const std::vector<uint64_t> initial = random_words(words, size * 31 + mode);
      std::vector<uint64_t> buf = initial;
      int32_t flag = 0;
      ASSERT_EQ(KX_Run_Generic(buf.data(), size, mode, 3, &flag), KX_Ok);
      const int64_t k = iterations_matching(initial, buf, size, mode, 50'000'000);
      EXPECT_GE(k, 0) << "size " << size << " mode " << mode << ": no iteration count matches";
      longest = std::max(longest, k);
    }
  // The comparison means something only if runs got past folds and side steps.
  EXPECT_GT(longest, 4096);
}

TEST(GenericRun, NullFlagEndsAtTheDeadline) {
  std::vector<uint64_t> buf(1024);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KX_Run_Generic(buf.data(), buf.size() * 8, 1, 30, nullptr), KX_Ok);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
}

TEST(GenericRun, StopsWhenAnotherThreadSetsTheFlag) {
  const std::vector<uint64_t> initial = random_words(512, 99);
  std::vector<uint64_t> buf = initial;
  int32_t flag = 0;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
  });
  const KX_RunStatus status = KX_Run_Generic(buf.data(), 4096, 3, 0, &flag);
  stopper.join();
  EXPECT_EQ(status, KX_Ok);
  EXPECT_EQ(flag, 1);
  EXPECT_GE(iterations_matching(initial, buf, 4096, 3, 100'000'000), 1);
}

// The model itself, against the access sequences the run is defined by.
TEST(GenericModel, StridedCyclesThenGrowsTheStride) {
  model::GenericRun m(std::vector<uint64_t>(1024), 8192, 2);
  for (uint64_t want = 0; want < 8192; want += 256) {
    m.iterate();
    ASSERT_EQ(m.last_offset(), want);
  }
  for (uint64_t want = 0; want < 8192; want += 320) {
    m.iterate();
    ASSERT_EQ(m.last_offset(), want);
  }
}

TEST(GenericModel, MixedRunsSequentialThenStridedThenRandomPhases) {
  model::GenericRun m(std::vector<uint64_t>(1u << 17), 1u << 20, 0);
  for (int i = 0; i < 2048; ++i) {
    m.iterate();
    ASSERT_EQ(m.last_offset(), uint64_t(i) * 64);
  }
  // Phase 1 continues from the cursor phase 0 left, with stride 256.
  m.iterate();
  EXPECT_EQ(m.last_offset(), 2048u * 64);
  m.iterate();
  EXPECT_EQ(m.last_offset(), 2048u * 64 + 256);
  for (int i = 2; i < 2048; ++i) m.iterate();
  m.iterate(); // phase 2: first random line from the generator after one step
  const uint64_t state = 0xdeadbeefcafebabeull * 0x5851f42d4c957f2dull + 0x14057b7ef767814full;
  EXPECT_EQ(m.last_offset(), (state % (1u << 14)) * 64);
}
