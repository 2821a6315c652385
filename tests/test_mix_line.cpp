#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "memory/mix_line.h"
#include "memory/side_step.h"
#include "model/memory_model.h"
#include "model/vector_model.h"
#include "support.h"

using kx::memory::mix_line;

TEST(MixLine, ZeroLineWithSeedZeroGivesKnownWords) {
  alignas(64) uint64_t line[8] = {};
  const uint64_t r = mix_line(line, 64, 0, 0);
  const uint64_t expected[8] = {0x9e3779b97f4a7c15, 0x216f3ed463ae99ac, 0x7caad630e6669618, 0xabd43254a8335138,
                                0x6f1a8baab2b6bd6b, 0x96ef76d9c90d2530, 0x96ef39c275d19a95, 0xbc352e53c53e77b2};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(line[i], expected[i]) << "word " << i;
  EXPECT_EQ(r, 0x41542bae2866f1f3u);
}

struct OffsetCase {
  uint64_t size, offset, mixed_line_at;
};

TEST(MixLine, OffsetsThatDoNotFitFallBackToLineZero) {
  const OffsetCase cases[] = {
      {256, 100, 64},         // low six bits cleared
      {256, 256, 0},          // offset == size
      {256, 192, 192},        // the last line
      {256, 200, 192},        // inside the last line
      {256, 257, 0},          // past the end
      {64, 0, 0},             // one line
      {256, ~uint64_t{0}, 0}, // near 2^64: must not wrap past the bound
      {256, ~uint64_t{0} - 127, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> buf(c.size / 8, 0);
    mix_line(buf.data(), c.size, c.offset, 0);
    for (uint64_t line = 0; line < c.size; line += 64)
      EXPECT_EQ(buf[line / 8] != 0, line == c.mixed_line_at)
          << "size " << c.size << " offset " << c.offset << " line " << line;
  }
}

TEST(MixLine, MatchesModelOnRandomLines) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 1000; ++i) {
    std::array<uint64_t, 32> a, b;
    for (auto& w : a) w = rng();
    b = a;
    const uint64_t seed = rng(), offset = rng() % 320;
    ASSERT_EQ(mix_line(a.data(), 256, offset, seed), model::mix_line(b.data(), 256, offset, seed));
    ASSERT_EQ(a, b);
  }
}

namespace {

struct Side {
  uint64_t running = 0;
  float s[4] = {1.001f, 1.111f, 0.999f, 0.123f};
  float* table[4] = {&s[0], &s[1], &s[2], &s[3]};
  kx::memory::SideStepRecord record{&running, &s[0], &s[1], &s[2], &s[3], table};
};

} // namespace

TEST(SideStep, InitialValuesHaveTheirBitPatterns) {
  const uint32_t expected[4] = {0x3f8020c5, 0x3f8e353f, 0x3f7fbe77, 0x3dfbe76d};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(model::bits_of(kx::memory::kSideStepInit[i]), expected[i]);
}

TEST(SideStep, MatchesModelAndStaysInRange) {
  std::mt19937_64 rng(7);
  Side side;
  model::SideFloats m;
  for (int i = 0; i < 5000; ++i) {
    side.running = rng();
    kx::memory::scalar_side_step(side.record);
    model::side_step(side.running, m);
    for (int k = 0; k < 4; ++k) {
      ASSERT_EQ(model::bits_of(side.s[k]), model::bits_of(m.s[k])) << "step " << i << " float " << k;
      const float mag = side.s[k] < 0 ? -side.s[k] : side.s[k];
      ASSERT_GE(mag, 0.6875f);
      ASSERT_LT(mag, 1.0f);
    }
  }
}

TEST(SideStep, OnlyBitsEightToTwentyThreeMatter) {
  Side a, b;
  a.running = 0x0000000000ABCD00ull;
  b.running = 0xFFFFFFFFFFABCDFFull;
  for (int i = 0; i < 3; ++i) {
    kx::memory::scalar_side_step(a.record);
    kx::memory::scalar_side_step(b.record);
  }
  for (int k = 0; k < 4; ++k) EXPECT_EQ(model::bits_of(a.s[k]), model::bits_of(b.s[k]));
  Side c;
  c.running = 0x0000000000ABCE00ull;
  kx::memory::scalar_side_step(c.record);
  Side d;
  d.running = a.running;
  kx::memory::scalar_side_step(d.record);
  EXPECT_NE(model::bits_of(c.s[0]), model::bits_of(d.s[0]));
}
