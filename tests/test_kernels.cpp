// Every vector kernel against the scalar model, one typed suite for all.
#include <gtest/gtest.h>

#include <memory>

#include "kernel_adapters.h"
#include "support.h"

namespace {

template <class K> class KernelTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!K::usable()) GTEST_SKIP() << "this processor (or its OS) lacks the instruction set of this kernel";
    K::hooks().init(*storage);
  }
  // Runs n kernel steps and n model steps from the storage's current state.
  ::testing::AssertionResult steps_match(uint32_t n) {
    model::VectorModel m(K::kModel);
    test::to_model(*storage, m);
    test::RunMxcsr csr;
    K::hooks().steps(*storage, n);
    for (uint32_t i = 0; i < n; ++i) m.step();
    return test::same_state(*storage, m);
  }
  std::unique_ptr<typename K::Storage> storage = std::make_unique<typename K::Storage>();
};

using Kernels =
    ::testing::Types<test::Sse2, test::Avx<true>, test::Avx<false>, test::Avx2, test::Avx512, test::Avx512Portable>;

class KernelNames {
public:
  template <class T> static std::string GetName(int) {
    if (std::is_same_v<T, test::Sse2>) return "Sse2";
    if (std::is_same_v<T, test::Avx<true>>) return "AvxFma";
    if (std::is_same_v<T, test::Avx<false>>) return "AvxPlain";
    if (std::is_same_v<T, test::Avx2>) return "Avx2";
    if (std::is_same_v<T, test::Avx512>) return "Avx512";
    return "Avx512Portable";
  }
};

TYPED_TEST_SUITE(KernelTest, Kernels, KernelNames);

TYPED_TEST(KernelTest, InitialStateIsTheModels) {
  model::VectorModel m(TypeParam::kModel);
  EXPECT_TRUE(test::same_state(*this->storage, m));
}

TYPED_TEST(KernelTest, OneStepFromAFreshRecordMatchesTheModel) {
  EXPECT_TRUE(this->steps_match(1));
  EXPECT_EQ(this->storage->step_counter, 1u);
}

TYPED_TEST(KernelTest, ManyStepsMatchTheModel) {
  for (int round = 0; round < 20; ++round) ASSERT_TRUE(this->steps_match(50)) << "after " << round * 50 << " steps";
}

// The periodic work is keyed to the counter before (mixing) and after
// (refresh) its increment; start steps at the counter values around them.
TYPED_TEST(KernelTest, PeriodicWorkFollowsTheCounter) {
  for (uint32_t counter : {0u, 1u, 31u, 32u, 63u, 64u, 16383u, 16384u, 32767u, 0xFFFFFFFFu}) {
    TypeParam::hooks().init(*this->storage);
    ASSERT_TRUE(this->steps_match(3)); // leave the initial rows behind
    this->storage->step_counter = counter;
    EXPECT_TRUE(this->steps_match(2)) << "counter " << counter;
    EXPECT_EQ(this->storage->step_counter, counter + 2);
  }
}

TYPED_TEST(KernelTest, RefreshSnapshotsThenClampsEveryLane) {
  ASSERT_TRUE(this->steps_match(40));
  const auto before = *this->storage;
  {
    test::RunMxcsr csr;
    TypeParam::hooks().refresh(*this->storage);
  }
  constexpr int L = sizeof before.acc[0] / sizeof(float);
  for (int k = 0; k < 16; ++k)
    for (int i = 0; i < L; ++i) {
      const uint32_t b = model::bits_of(this->storage->acc[k][i]);
      EXPECT_EQ((b >> 23) & 0xFF, 126u) << "acc" << k << " lane " << i;
      EXPECT_EQ(b & 0x00300000u, 0x00300000u);
      EXPECT_EQ(model::bits_of(this->storage->rows[k][i]), model::bits_of(before.acc[k][i])) << "row " << k;
    }
}

// A whole run with its flag already set: exactly the warm-up, then the
// frame's clamp and result, which the model computes the same way.
TYPED_TEST(KernelTest, RunWithFlagSetIsWarmupOnly) {
  if (TypeParam::kModel == model::Kernel::AvxFma || TypeParam::kModel == model::Kernel::AvxPlain)
    GTEST_SKIP() << "the AVX run picks its step itself; see VectorRuns.AvxUsesTheStepTheProcessorAllows";
  model::VectorModel m(TypeParam::kModel);
  float expected;
  {
    test::RunMxcsr csr;
    expected = m.run_with_flag_set();
  }
  alignas(64) unsigned char buf[64] = {};
  const int32_t flag = 1;
  TypeParam::run(buf, &flag);
  EXPECT_EQ(std::memcmp(buf, &expected, 4), 0);
}

} // namespace

// Kernel-specific properties.

TEST(AvxKernel, FusedAndPlainStepsDifferAfterOneStep) {
  if (!test::Avx<true>::usable()) GTEST_SKIP() << "no AVX with FMA here";
  kx::vector::Storage8 fused, plain;
  kx::avx::hooks(true).init(fused);
  kx::avx::hooks(false).init(plain);
  test::RunMxcsr csr;
  kx::avx::hooks(true).steps(fused, 1);
  kx::avx::hooks(false).steps(plain, 1);
  EXPECT_NE(std::memcmp(fused.acc, plain.acc, sizeof fused.acc), 0);
}

TEST(AvxKernel, XorMixFoldsPairsIntoBothHalves) {
  if (!test::Avx<false>::usable()) GTEST_SKIP() << "no AVX here";
  kx::vector::Storage8 storage;
  kx::avx::hooks(false).init(storage);
  const auto before = storage;
  kx::avx::hooks(false).xor_mix(storage);
  for (int k = 4; k < 8; ++k) EXPECT_EQ(std::memcmp(storage.acc[k], storage.acc[k + 8], 32), 0) << k;
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(model::bits_of(storage.acc[0][i]), model::bits_of(before.acc[0][i]) ^ model::bits_of(before.acc[4][i]));
}

TEST(Avx2Kernel, LcgMixTouchesOnlyTheFirstFourAccumulators) {
  if (!test::Avx2::usable()) GTEST_SKIP() << "no AVX2 with FMA here";
  kx::vector::Storage8 storage;
  kx::avx2::hooks().init(storage);
  const auto before = storage;
  kx::avx2::hooks().lcg_mix(storage);
  EXPECT_EQ(std::memcmp(storage.acc[4], before.acc[4], 12 * 32), 0);
  EXPECT_EQ(std::memcmp(storage.extra, before.extra, sizeof storage.extra), 0); // multiplier, increment
  EXPECT_NE(std::memcmp(storage.acc[0], before.acc[0], 4 * 32), 0);
  model::VectorModel m(model::Kernel::Avx2);
  m.lcg_mix();
  EXPECT_TRUE(test::same_state(storage, m));
}

TEST(Avx512Kernel, XorMixOfEqualVectorsGivesZeros) {
  kx::vector::Storage16 storage;
  kx::avx512_portable::hooks().init(storage);
  for (auto& v : storage.acc) std::memcpy(v, storage.acc[0], sizeof v);
  kx::avx512_portable::hooks().xor_mix(storage);
  for (auto& v : storage.acc)
    for (float f : v) EXPECT_EQ(model::bits_of(f), 0u);
}

TEST(Sse2Kernel, MixVectorLanesStayEqual) {
  kx::vector::Storage4 storage;
  kx::sse2::hooks().init(storage);
  kx::sse2::hooks().steps(storage, 1000);
  for (auto& m : storage.extra) {
    uint64_t w[2];
    std::memcpy(w, m, 16);
    EXPECT_EQ(w[0], w[1]);
  }
}

TEST(Sse2Kernel, NanPairKeepsTheFirstOperandsNan) {
  // b * a with both NaN must give b's payload, and so must the sum.
  kx::vector::Storage4 storage;
  kx::sse2::hooks().init(storage);
  storage.acc[0][0] = model::float_of(0x7F800001); // a: signalling NaN, payload 1
  storage.acc[1][0] = model::float_of(0x7F800002); // b: signalling NaN, payload 2
  storage.step_counter = 1;                        // no lane mix in this step
  model::VectorModel m(model::Kernel::Sse2);
  test::to_model(storage, m);
  test::RunMxcsr csr;
  kx::sse2::hooks().steps(storage, 1);
  m.step();
  EXPECT_TRUE(test::same_state(storage, m));
}

// The model's two NaN rules on the cases that tell them apart; the expected
// survivors follow the SSE rule (first source) and the x87 rule (quiet over
// signalling, then the larger significand, then the positive sign).
TEST(ModelNanRule, EachRulePicksItsSurvivor) {
  struct Case {
    uint32_t a, b, sse, x87;
  };
  const Case cases[] = {
      {0x7F800001, 0x7FC00002, 0x7FC00001, 0x7FC00002}, // signalling first, quiet second
      {0x7FC00005, 0x7FC00009, 0x7FC00005, 0x7FC00009}, // both quiet: larger significand
      {0x7F800009, 0x7F800005, 0x7FC00009, 0x7FC00009}, // both signalling, first larger
      {0xFFC00003, 0x7FC00003, 0xFFC00003, 0x7FC00003}, // same significand: positive sign
      {0x3F800000, 0xFF800001, 0xFFC00001, 0xFFC00001}, // one NaN: that one, quiet
  };
  const model::NanRule saved = model::nan_rule();
  for (const Case& c : cases) {
    model::set_nan_rule(model::NanRule::Sse);
    EXPECT_EQ(model::bits_of(model::pick_nan(model::float_of(c.a), model::float_of(c.b))), c.sse) << std::hex << c.a;
    model::set_nan_rule(model::NanRule::X87);
    EXPECT_EQ(model::bits_of(model::pick_nan(model::float_of(c.a), model::float_of(c.b))), c.x87) << std::hex << c.a;
  }
  model::set_nan_rule(saved);
}
