// The library's pinned warm-up answers: each against the independent scalar
// model of the runs, and the library itself on every CPU this process may use.
#include <gtest/gtest.h>

#include <thread>

#include "../../allowed_cpus.h"
#include "check/warmup/warmup.h"
#include "model/vector_model.h"
#include "support.h"

using namespace kxstress;

namespace {

model::Kernel kernel_of(const WarmupAnswer& a) {
  switch (a.workload) {
  case Workload::Sse2:
    return model::Kernel::Sse2;
  case Workload::Avx:
    return a.fma ? model::Kernel::AvxFma : model::Kernel::AvxPlain;
  case Workload::Avx2:
    return model::Kernel::Avx2;
  default:
    return model::Kernel::Avx512;
  }
}

} // namespace

TEST(WarmupAnswers, PinnedAnswersMatchTheModel) {
  ASSERT_EQ(warmup_answers().size(), 5u) << "one per run, AVX fused and plain apart";
  for (const WarmupAnswer& a : warmup_answers()) {
    ::test::RunMxcsr csr;
    const uint32_t modelled = model::bits_of(model::VectorModel(kernel_of(a)).run_with_flag_set());
    EXPECT_EQ(a.bits, modelled) << a.name;
  }
  EXPECT_NE(warmup_answer(Workload::Avx, true)->bits, warmup_answer(Workload::Avx, false)->bits);
  EXPECT_FALSE(warmup_answer(Workload::Generic, false));
}

// Replaces a test that made the same call twice on one thread and so could
// not fail: every CPU must give the pinned answer, whatever the others give.
TEST(WarmupAnswers, TheLibraryGivesThePinnedAnswerOnEveryAllowedCpu) {
  const Machine m = describe_machine();
  const auto checks = warmup_checks(supported_workloads());
  ASSERT_FALSE(checks.empty());
  for (unsigned cpu : allowed_test_cpus(m)) {
    std::thread t([&] {
      ASSERT_EQ(pin_current_thread(m, cpu), "");
      for (const Check& c : checks) EXPECT_EQ(c.run(cpu).digest, c.reference) << c.name << " on CPU " << cpu;
    });
    t.join();
  }
}
