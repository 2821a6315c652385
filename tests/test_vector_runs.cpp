// The four vector run exports: argument checks, gates, the frame's contract.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "kx.h"
#include "model/vector_model.h"
#include "support.h"

namespace {

struct VectorRun {
  const char* name;
  KX_RunFn fn;
  int32_t level;
};
const VectorRun kRuns[] = {
    {"SSE2", KX_Run_SSE2, KX_Sse2},
    {"AVX", KX_Run_AVX, KX_Avx},
    {"AVX2", KX_Run_AVX2, KX_Avx2},
    {"AVX512", KX_Run_AVX512, KX_Avx512},
};

bool supported(const VectorRun& r) { return KX_QueryCapabilities(r.level) == 1; }

// What the run leaves with a flag set before the call, per the model.
float warmup_result(int32_t level) {
  test::RunMxcsr csr;
  switch (level) {
  case KX_Sse2:
    return model::VectorModel(model::Kernel::Sse2).run_with_flag_set();
  case KX_Avx:
    return model::VectorModel(test::cpu_has_fma() ? model::Kernel::AvxFma : model::Kernel::AvxPlain)
        .run_with_flag_set();
  case KX_Avx2:
    return model::VectorModel(model::Kernel::Avx2).run_with_flag_set();
  default:
    return model::VectorModel(model::Kernel::Avx512).run_with_flag_set();
  }
}

} // namespace

TEST(VectorRuns, BadArgumentsComeBeforeTheGateAndTouchNothing) {
  for (const VectorRun& r : kRuns) {
    unsigned char buf[64];
    std::memset(buf, 0x5A, sizeof buf);
    const int32_t flag = 1;
    const unsigned csr = _mm_getcsr();
    EXPECT_EQ(r.fn(nullptr, 4096, 0, 0, &flag), KX_InvalidArgument) << r.name;
    EXPECT_EQ(r.fn(buf, 63, 0, 0, &flag), KX_InvalidArgument) << r.name;
    EXPECT_EQ(r.fn(buf, 0, 0, 0, &flag), KX_InvalidArgument) << r.name;
    EXPECT_EQ(r.fn(buf, 64, 0, 1000, nullptr), KX_InvalidArgument) << r.name << ": nothing could end it";
    EXPECT_EQ(_mm_getcsr(), csr);
    for (unsigned char c : buf) ASSERT_EQ(c, 0x5A) << r.name;
  }
}

TEST(VectorRuns, UnsupportedRunsLeaveTheBufferAlone) {
  int checked = 0;
  for (const VectorRun& r : kRuns) {
    if (supported(r)) continue;
    unsigned char buf[64];
    std::memset(buf, 0x5A, sizeof buf);
    const int32_t flag = 1;
    const unsigned csr = _mm_getcsr();
    EXPECT_EQ(r.fn(buf, 64, 0, 0, &flag), KX_Unsupported) << r.name;
    EXPECT_EQ(_mm_getcsr(), csr);
    for (unsigned char c : buf) ASSERT_EQ(c, 0x5A) << r.name;
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "this processor supports every run";
}

TEST(VectorRuns, FlagSetBeforeTheCallGivesTheWarmupResult) {
  for (const VectorRun& r : kRuns) {
    if (!supported(r)) continue;
    const float expected = warmup_result(r.level);
    for (uint64_t duration : {0ull, 1ull, ~0ull})
      for (uint32_t mode : {0u, 3u, 0xFFFFFFFFu}) {
        unsigned char buf[64];
        std::memset(buf, 0x5A, sizeof buf);
        const int32_t flag = 1;
        ASSERT_EQ(r.fn(buf, 64, mode, duration, &flag), KX_Ok) << r.name;
        float got;
        std::memcpy(&got, buf, 4);
        EXPECT_EQ(model::bits_of(got), model::bits_of(expected)) << r.name << " mode " << mode;
        for (int i = 4; i < 64; ++i) ASSERT_EQ(buf[i], 0x5A) << r.name << ": byte " << i << " written";
        EXPECT_EQ(flag, 1);
      }
  }
}

TEST(VectorRuns, AvxUsesTheStepTheProcessorAllows) {
  if (KX_QueryCapabilities(KX_Avx) != 1) GTEST_SKIP() << "no AVX here";
  const bool fma = test::cpu_has_fma();
  uint64_t expect_fma;
  if (test::expectation("KX_EXPECT_FMA", expect_fma)) {
    ASSERT_EQ(fma, expect_fma != 0);
  }
  test::RunMxcsr csr_scope;
  const float fused = model::VectorModel(model::Kernel::AvxFma).run_with_flag_set();
  const float plain = model::VectorModel(model::Kernel::AvxPlain).run_with_flag_set();
  alignas(64) unsigned char buf[64] = {};
  const int32_t flag = 1;
  ASSERT_EQ(KX_Run_AVX(buf, 64, 0, 0, &flag), KX_Ok);
  float got;
  std::memcpy(&got, buf, 4);
  EXPECT_EQ(model::bits_of(got), model::bits_of(fma ? fused : plain)) << (fma ? "fused" : "plain") << " expected";
}

TEST(VectorRuns, ControlWordIsRestoredWhateverTheCallerSet) {
  // Round toward zero, overflow and invalid unmasked, no FTZ/DAZ.
  const unsigned custom = (0x1F80u & ~(0x0200u | 0x0080u)) | 0x6000u;
  for (const VectorRun& r : kRuns) {
    if (!supported(r)) continue;
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(custom);
    alignas(64) unsigned char buf[64] = {};
    const int32_t flag = 1;
    const KX_RunStatus s = r.fn(buf, 64, 0, 0, &flag);
    const unsigned after = _mm_getcsr();
    _mm_setcsr(saved);
    EXPECT_EQ(s, KX_Ok) << r.name;
    EXPECT_EQ(after & ~0x3Fu, custom) << r.name; // status flags aside
  }
}

// The run keeps the caller's rounding bits: the known answers hold for
// round-to-nearest, and a caller that rounds upward gets the answer the
// model computes under round-upward. SSE2 only: the model's fused
// multiply-add needs round-to-nearest for its exact error term.
TEST(VectorRuns, CallersRoundingModeCarriesIntoTheRun) {
  constexpr unsigned kRoundUp = 0x4000;
  float nearest, upward;
  {
    test::RunMxcsr csr;
    nearest = model::VectorModel(model::Kernel::Sse2).run_with_flag_set();
    _mm_setcsr(_mm_getcsr() | kRoundUp);
    upward = model::VectorModel(model::Kernel::Sse2).run_with_flag_set();
  }
  ASSERT_NE(model::bits_of(nearest), model::bits_of(upward)) << "the model sees no difference";
  for (unsigned rounding : {0u, kRoundUp}) {
    const unsigned saved = _mm_getcsr();
    _mm_setcsr((saved & ~0x6000u) | rounding);
    alignas(64) unsigned char buf[64] = {};
    const int32_t flag = 1;
    const KX_RunStatus s = KX_Run_SSE2(buf, 64, 0, 0, &flag);
    _mm_setcsr(saved);
    ASSERT_EQ(s, KX_Ok);
    float got;
    std::memcpy(&got, buf, 4);
    EXPECT_EQ(model::bits_of(got), model::bits_of(rounding == 0 ? nearest : upward)) << "rounding bits " << rounding;
  }
}

TEST(VectorRuns, StopFromAnotherThreadEndsEveryRunWithABoundedResult) {
  for (const VectorRun& r : kRuns) {
    if (!supported(r)) continue;
    int32_t flag = 0;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
    });
    alignas(64) unsigned char buf[64] = {};
    EXPECT_EQ(r.fn(buf, 64, 0, 5, &flag), KX_Ok) << r.name;
    stopper.join();
    float got;
    std::memcpy(&got, buf, 4);
    EXPECT_LT(std::fabs(got), 4.0f) << r.name;
    for (int i = 4; i < 64; ++i) ASSERT_EQ(buf[i], 0) << r.name;
  }
}

TEST(VectorRuns, ManyThreadsShareOneFlag) {
  std::vector<KX_RunFn> runs{KX_Run_Generic};
  for (const VectorRun& r : kRuns)
    if (supported(r)) runs.push_back(r.fn);
  const unsigned n = std::max(4u, std::thread::hardware_concurrency());
  int32_t flag = 0;
  std::vector<std::vector<uint64_t>> buffers(n, std::vector<uint64_t>(512));
  std::vector<KX_RunStatus> status(n, KX_InvalidArgument);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n; ++t)
    threads.emplace_back([&, t] { status[t] = runs[t % runs.size()](buffers[t].data(), 4096, t % 4, 0, &flag); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
  for (auto& th : threads) th.join();
  for (unsigned t = 0; t < n; ++t) EXPECT_EQ(status[t], KX_Ok) << "thread " << t;
}
