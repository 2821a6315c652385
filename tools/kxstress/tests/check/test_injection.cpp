// The fault-injection seam against the model: one flipped bit of one result,
// early, in the middle and late in the pass, and at the end of the first
// checkpoint, in a low, a high and a sign bit, for every workload. Each must change the digest exactly as the model
// says, and the first checkpoint that differs must be the one holding the
// corrupted result.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstdlib>
#include <string>

#include "check/kinds.h"
#include "model/check_model.h"

namespace {

using namespace kxstress::check;

unsigned lanes_of(Kind k) { return k == Kind::Sse2 ? 4 : k == Kind::Avx512 ? 16 : 8; }
bool fused(Kind k) { return k == Kind::AvxFma || k == Kind::Avx2 || k == Kind::Avx512; }

// Short passes: the seam and the digest behave the same at any length.
uint64_t short_size(Kind k) { return k == Kind::Memory ? 1u << 14 : 300; }

void set_spec(const char* text) {
#ifdef _WIN32
  _putenv_s("KXSTRESS_INJECT", text);
#else
  ::setenv("KXSTRESS_INJECT", text, 1);
#endif
}

enum class Where { Early, Middle, Late, CheckpointEnd };
enum class Bit { Low, High, Sign };

struct Case {
  Kind kind;
  Where where;
  Bit bit;
};

// CheckpointEnd: for a vector pass, the last xorshift result of the first
// checkpoint's last step (index 4 from the step's end), whose sign and top
// bits the mantissa mask drops: only the checkpoint's fold of u sees them
// there. For memory, the first checkpoint's last read.
uint64_t op_of(Kind k, uint64_t results, Where w) {
  switch (w) {
  case Where::CheckpointEnd:
    return results / kCheckpoints - (k == Kind::Memory ? 1 : 4);
  case Where::Early:
    return 3;
  case Where::Middle:
    return results / 2 + 5;
  case Where::Late:
    return results - 2;
  }
  return 0;
}

// Vector results: bit 0 of lane 0, the top exponent bit of the last lane,
// the sign of lane 1. Memory words: bits 0, 62 and 63.
unsigned bit_of(Kind k, Bit b) {
  if (k == Kind::Memory) return b == Bit::Low ? 0 : b == Bit::High ? 62 : 63;
  const unsigned lanes = lanes_of(k);
  return b == Bit::Low ? 0 : b == Bit::High ? 32 * (lanes - 1) + 30 : 32 + 31;
}

check_model::Outcome model_of(Kind k, uint64_t size, const check_model::Flip* flip) {
  if (k == Kind::Memory) return check_model::memory_pass(size, seed_of(k), flip);
  return check_model::vector_pass(lanes_of(k), fused(k), seed_of(k), size, flip);
}

// The real pass, or the AVX-512 one over SIMDe where the processor lacks it.
bool run_case(Kind k, uint64_t size, void* scratch, const Fault* f, Result& r) {
  if (supported(k)) {
    r = run_sized(k, scratch, size, f);
    return true;
  }
  if (k != Kind::Avx512) return false;
  VectorStart start;
  make_start(k, start);
  VectorPass p{&start, size, f, {}};
  const uint32_t saved = _mm_getcsr();
  _mm_setcsr(kPassMxcsr);
  avx512_portable_pass(p);
  _mm_setcsr(saved);
  for (unsigned c = 0; c < kCheckpoints; ++c) r.checkpoints[c] = p.checkpoints[c];
  r.ran = false; // no digest: compared through the checkpoints
  return true;
}

class CheckInjection : public ::testing::TestWithParam<Case> {};

std::string case_name(const ::testing::TestParamInfo<Case>& p) {
  std::string n = info(p.param.kind).name;
  for (char& c : n)
    if (c == '-') c = '_';
  const char* where[] = {"early", "middle", "late", "checkpoint_end"};
  const char* bit[] = {"low", "high", "sign"};
  return n + "_" + where[static_cast<int>(p.param.where)] + "_" + bit[static_cast<int>(p.param.bit)];
}

std::vector<Case> all_cases() {
  std::vector<Case> v;
  for (Kind k : {Kind::Sse2, Kind::Avx, Kind::AvxFma, Kind::Avx2, Kind::Avx512, Kind::Memory})
    for (Where w : {Where::Early, Where::Middle, Where::Late, Where::CheckpointEnd})
      for (Bit b : {Bit::Low, Bit::High, Bit::Sign}) v.push_back({k, w, b});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Table, CheckInjection, ::testing::ValuesIn(all_cases()), case_name);

TEST_P(CheckInjection, IsSeenInTheCheckpointThatHoldsIt) {
  const Case c = GetParam();
  const Kind k = c.kind;
  const uint64_t size = short_size(k);
  const uint64_t results = results_of(k, size);
  const Fault fault{op_of(k, results, c.where), bit_of(k, c.bit)};
  void* scratch = KX_AllocBuffer(memory_bytes());
  ASSERT_NE(scratch, nullptr);
  Result bad;
  const bool ran = run_case(k, size, scratch, &fault, bad);
  KX_FreeBuffer(scratch);
  if (!ran) GTEST_SKIP() << info(k).name << " cannot run on this processor";

  const check_model::Flip flip{fault.op, fault.bit};
  const check_model::Outcome clean = model_of(k, size, nullptr);
  const check_model::Outcome expect = model_of(k, size, &flip);
  const unsigned holder = static_cast<unsigned>(fault.op / (results / kCheckpoints));
  for (unsigned i = 0; i < kCheckpoints; ++i) {
    EXPECT_EQ(bad.checkpoints[i], expect.checkpoints[i]) << "checkpoint " << i;
    if (i < holder) {
      EXPECT_EQ(bad.checkpoints[i], clean.checkpoints[i]) << "checkpoint " << i;
    }
  }
  EXPECT_NE(bad.checkpoints[holder], clean.checkpoints[holder]);
  if (bad.ran) { // the portable AVX-512 pass gives checkpoints only
    EXPECT_EQ(bad.digest, expect.digest);
    EXPECT_NE(bad.digest, clean.digest);
  }

  if (k == Kind::Memory) {
    // Read number op of round r (up, down, up, down) is word i.
    const uint64_t round = fault.op / size + 1, k_in_round = fault.op % size;
    const uint64_t index = (round % 2 == 1) ? k_in_round : size - 1 - k_in_round;
    EXPECT_EQ(expect.mismatches, 1u);
    ASSERT_EQ(bad.memory_mismatches, 1u);
    ASSERT_EQ(bad.memory.size(), 1u);
    EXPECT_EQ(bad.memory[0].address, reinterpret_cast<uint64_t>(scratch) + 8 * index);
    EXPECT_EQ(bad.memory[0].expected, check_model::memory_word(seed_of(k), index, static_cast<unsigned>(round - 1)));
    EXPECT_EQ(bad.memory[0].expected ^ bad.memory[0].actual, uint64_t{1} << fault.bit);
  }
}

// Full-length passes against the pinned references: a corruption three
// quarters in is seen from checkpoint 12 on, and only there. The memory
// pass's checkpoints hold the differences of their own reads, so a word
// read wrong once shows in checkpoint 12 alone.
TEST(CheckInjectionFullPass, SeenAgainstThePinnedReferences) {
  void* scratch = KX_AllocBuffer(memory_bytes());
  ASSERT_NE(scratch, nullptr);
  for (const Info& i : all()) {
    if (!supported(i.kind)) continue;
    const Fault fault{i.results / 4 * 3, 9};
    const Result r = run(i.kind, scratch, &fault);
    EXPECT_NE(r.digest, i.reference) << i.name;
    EXPECT_EQ(checkpoint_of(i.kind, fault.op), 12u) << i.name;
    EXPECT_EQ(first_bad_checkpoint(i.kind, r), 12u) << i.name;
    EXPECT_EQ(first_bad_checkpoint(i.kind, run(i.kind, scratch)), kCheckpoints) << i.name;
    for (unsigned c = 0; c < kCheckpoints; ++c) {
      if (c < 12 || (i.kind == Kind::Memory && c > 12)) {
        EXPECT_EQ(r.checkpoints[c], i.reference_checkpoints[c]) << i.name << " " << c;
      } else {
        EXPECT_NE(r.checkpoints[c], i.reference_checkpoints[c]) << i.name << " " << c;
      }
    }
  }
  KX_FreeBuffer(scratch);
}

// KXSTRESS_INJECT, read once per process: the named CPU and workload get the
// fault, `times` passes long; everything else runs clean.
TEST(CheckInjectionSeam, FollowsTheEnvironment) {
  set_spec("cpu=3,check=avx2,op=12345,bit=7,times=2");
  EXPECT_EQ(injected_fault(Kind::Avx2, 2), nullptr);
  EXPECT_EQ(injected_fault(Kind::Sse2, 3), nullptr);
  const Fault* f = injected_fault(Kind::Avx2, 3);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->op, 12345u);
  EXPECT_EQ(f->bit, 7u);
  EXPECT_NE(injected_fault(Kind::Avx2, 3), nullptr);
  EXPECT_EQ(injected_fault(Kind::Avx2, 3), nullptr);
}

#ifndef _WIN32
struct BadSpec {
  const char* text;
  const char* message;
};

class CheckInjectionRefuses : public ::testing::TestWithParam<BadSpec> {};

INSTANTIATE_TEST_SUITE_P(BadSettings, CheckInjectionRefuses,
                         ::testing::Values(BadSpec{"cpu=1,check=avx3,op=1,bit=1", "no checked workload"},
                                           BadSpec{"cpu=1,check=sse2,op=1", "op and bit are both needed"},
                                           BadSpec{"cpu=1,check=sse2,crash,op=1", "take no op or bit"},
                                           BadSpec{"check=sse2,hang", "cpu and check are both needed"},
                                           BadSpec{"cpu=x,check=sse2,op=1,bit=1", "decimal number"},
                                           BadSpec{"cpu=1,check=sse2,op=1,bit=128", "bit must be below 128"},
                                           BadSpec{"cpu=1,check=memory,op=99999999999,bit=1", "op must be below"},
                                           BadSpec{"cpu=1,check=sse2,op=1,bit=1,when=now", "unknown key"}));

TEST_P(CheckInjectionRefuses, WithAMessageAndExitCode2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  set_spec(GetParam().text);
  EXPECT_EXIT(injected_fault(Kind::Sse2, 1), ::testing::ExitedWithCode(2), GetParam().message);
}
#endif

} // namespace
