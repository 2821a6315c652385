// The general-purpose-register checks against their models: every pinned
// reference (each seed) is the model's, every pass this processor runs gives
// it, and a corrupted pass (a flipped bit, a stuck carry, a short copy)
// changes the digest exactly as the model says, from the checkpoint that
// holds the corruption on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "check/catalogue.h"
#include "check/coherence/coherence.h"
#include "check/digest.h"
#include "check/scalar_check.h"
#include "model/scalar_model.h"

namespace kxstress::check {
extern const Descriptor integer_check, integer_adx_check, string_check, coherence_check;
extern const Descriptor bits_bsf_bsr_check, bits_popcnt_check, bits_lzcnt_check, bits_bmi1_check, bits_bmi2_check;
} // namespace kxstress::check

namespace {

using namespace kxstress::check;

check_model::Outcome model_of(const ScalarCheck& c, unsigned seed, uint64_t steps, const check_model::Fault& f = {}) {
  const uint64_t s = seed_word(c.seed_base, seed);
  const std::string n = c.descriptor->name;
  if (n == "integer") return check_model::integer_pass(s, steps, f);
  if (n == "integer-adx") return check_model::integer_adx_pass(s, steps, f);
  if (n == "string") return check_model::string_pass(s, steps, f);
  if (n == "bits-bsf-bsr") return check_model::bsf_bsr_pass(s, steps, f);
  if (n == "bits-popcnt") return check_model::popcnt_pass(s, steps, f);
  if (n == "bits-lzcnt") return check_model::lzcnt_pass(s, steps, f);
  if (n == "bits-bmi1") return check_model::bmi1_pass(s, steps, f);
  if (n == "bits-bmi2") return check_model::bmi2_pass(s, steps, f);
  ADD_FAILURE() << "no model for " << n;
  return {};
}

class EachScalarCheck : public ::testing::TestWithParam<const ScalarCheck*> {};

std::string name_of(const ::testing::TestParamInfo<const ScalarCheck*>& p) {
  std::string n = p.param->descriptor->name;
  for (char& ch : n)
    if (ch == '-') ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(ScalarChecks, EachScalarCheck, ::testing::ValuesIn(scalar_checks_begin(), scalar_checks_end()),
                         name_of);

TEST_P(EachScalarCheck, ModelGivesThePinnedReferenceOfEverySeed) {
  const ScalarCheck& c = *GetParam();
  for (unsigned k = 0; k < kScalarSeeds; ++k) {
    const check_model::Outcome o = model_of(c, k, c.steps);
    EXPECT_EQ(o.digest, c.descriptor->reference[k].digest) << "seed " << k;
    for (unsigned i = 0; i < kCheckpoints; ++i)
      EXPECT_EQ(o.checkpoints[i], c.descriptor->reference[k].checkpoints[i]) << k;
  }
  // Different seeds, different data.
  for (unsigned k = 1; k < kScalarSeeds; ++k)
    EXPECT_NE(c.descriptor->reference[k].digest, c.descriptor->reference[0].digest) << k;
  EXPECT_EQ(c.descriptor->seeds, kScalarSeeds);
  EXPECT_EQ(c.descriptor->results, kCheckpoints * c.steps * c.step_results);
}

TEST_P(EachScalarCheck, PassGivesThePinnedReferenceOfEverySeedWhereItRuns) {
  const ScalarCheck& c = *GetParam();
  const std::string why = c.descriptor->gate(kxstress::platform::features());
  for (unsigned k = 0; k < kScalarSeeds; ++k) {
    // Through the catalogue's entry point, as the tool runs it.
    const Result r = run_pass(*c.descriptor, k);
    ASSERT_EQ(r.ran, why.empty());
    if (!r.ran) GTEST_SKIP() << c.descriptor->name << ": " << why;
    EXPECT_EQ(r.digest, c.descriptor->reference[k].digest) << "seed " << k;
    for (unsigned i = 0; i < kCheckpoints; ++i)
      EXPECT_EQ(r.checkpoints[i], c.descriptor->reference[k].checkpoints[i]) << k;
  }
}

// A flipped bit early, in the middle and last, low, middle and top bit.
TEST_P(EachScalarCheck, FlippedResultChangesTheDigestAsTheModelSays) {
  const ScalarCheck& c = *GetParam();
  const std::string why = c.descriptor->gate(kxstress::platform::features());
  if (!why.empty()) GTEST_SKIP() << c.descriptor->name << ": " << why;
  constexpr uint64_t steps = 3;
  const uint64_t results = kCheckpoints * steps * c.step_results;
  const Result clean = run_scalar(c, 5, steps);
  for (uint64_t op : {uint64_t{0}, uint64_t{7}, results / 2 + 3, results - 1})
    for (unsigned bit : {0u, 31u, 63u}) {
      const Fault f{op, bit, Signature::Flip};
      const Result bad = run_scalar(c, 5, steps, &f);
      const check_model::Outcome m = model_of(c, 5, steps, {check_model::Wrong::Bit, op, bit});
      EXPECT_NE(bad.digest, clean.digest) << op << " " << bit;
      EXPECT_EQ(bad.digest, m.digest) << op << " " << bit;
      unsigned first = kCheckpoints;
      for (unsigned i = kCheckpoints; i-- > 0;)
        if (bad.checkpoints[i] != clean.checkpoints[i]) first = i;
      EXPECT_EQ(first, op / (results / kCheckpoints)) << op;
    }
}

TEST(IntegerCheck, StickyCarryChangesTheDigestAsTheModelSays) {
  const ScalarCheck& c = scalar_integer();
  constexpr uint64_t steps = 3;
  const uint64_t carries = kCheckpoints * steps * kIntegerStepCarries;
  const Result clean = run_scalar(c, 2, steps);
  for (uint64_t op : {uint64_t{0}, uint64_t{1}, uint64_t{5}, carries / 2, carries - 20}) {
    const Fault f{op, 0, Signature::StickyCarry};
    const Result bad = run_scalar(c, 2, steps, &f);
    EXPECT_NE(bad.digest, clean.digest) << op;
    EXPECT_EQ(bad.digest, model_of(c, 2, steps, {check_model::Wrong::StickyCarry, op, 0}).digest) << op;
  }
}

// A rep movsb that stops 1 to 8 bytes short yet reports it finished (rcx
// zero, rsi and rdi at the end): only the destination tells.
TEST(StringCheck, ShortCopyChangesTheDigestAsTheModelSays) {
  const ScalarCheck& c = scalar_string();
  constexpr uint64_t steps = 2;
  const uint64_t copies = kCheckpoints * steps * kStringStepCopies;
  const Result clean = run_scalar(c, 9, steps);
  for (uint64_t op : {uint64_t{0}, copies / 2, copies - 1})
    for (unsigned bit = 0; bit < 8; ++bit) {
      const Fault f{op, bit, Signature::RepMovsbShort};
      const Result bad = run_scalar(c, 9, steps, &f);
      EXPECT_NE(bad.digest, clean.digest) << op << " " << bit;
      EXPECT_EQ(bad.digest, model_of(c, 9, steps, {check_model::Wrong::ShortCopy, op, bit}).digest) << op;
      unsigned first = kCheckpoints;
      for (unsigned i = kCheckpoints; i-- > 0;)
        if (bad.checkpoints[i] != clean.checkpoints[i]) first = i;
      EXPECT_EQ(first, op / (copies / kCheckpoints)) << op;
    }
}

TEST(IntegerCheck, ResultCountsOfAStep) {
  EXPECT_EQ(kIntegerStepResults, check_model::kIntegerResults);
  EXPECT_EQ(kIntegerStepCarries, check_model::kIntegerCarries);
  EXPECT_EQ(kAdxStepResults, check_model::kAdxResults);
  EXPECT_EQ(kStringStepResults, check_model::kStringResults);
  EXPECT_EQ(kStringStepCopies, check_model::kStringCopies);
}

// The gates against what the emulated processor is known to offer
// (KX_EXPECT_CPU: the qemu model the tests run under).
TEST(ScalarCheckGates, FollowTheEmulatedProcessor) {
  const char* cpu = std::getenv("KX_EXPECT_CPU");
  if (!cpu) GTEST_SKIP() << "no emulated processor named";
  const std::string m = cpu;
  // Nehalem: no ADX nor BMI; Haswell: BMI1/2 and LZCNT, no ADX (Broadwell's); max: everything.
  const bool adx = m.rfind("max", 0) == 0;
  const kxstress::platform::Features& f = kxstress::platform::features();
  EXPECT_EQ(integer_check.gate(f), "");
  EXPECT_EQ(string_check.gate(f), "");
  EXPECT_EQ(integer_adx_check.gate(f).empty(), adx) << integer_adx_check.gate(f);
  const bool haswell_on = m != "Nehalem"; // LZCNT, BMI1 and BMI2 came with Haswell; POPCNT with Nehalem
  EXPECT_EQ(bits_bsf_bsr_check.gate(f), "");
  EXPECT_EQ(bits_popcnt_check.gate(f), "");
  EXPECT_EQ(bits_lzcnt_check.gate(f).empty(), haswell_on) << bits_lzcnt_check.gate(f);
  EXPECT_EQ(bits_bmi1_check.gate(f).empty(), haswell_on) << bits_bmi1_check.gate(f);
  EXPECT_EQ(bits_bmi2_check.gate(f).empty(), haswell_on) << bits_bmi2_check.gate(f);
  if (!haswell_on) {
    EXPECT_EQ(bits_bmi2_check.gate(f), "processor lacks BMI2");
  }
}

} // namespace

namespace {

using namespace kxstress::check;

uint64_t reduce_checkpoints(const Result& r) { return reduce(r.checkpoints.data(), kCheckpoints); }

// Members 1.. of a group on their own (unpinned) threads, member 0 here.
void on_threads(CoherenceGroup& g, unsigned members, void*) {
  std::vector<std::thread> others;
  for (unsigned r = 1; r < members; ++r) others.emplace_back([&g, r] { coherence_member(g, r); });
  coherence_member(g, 0);
  for (auto& t : others) t.join();
}

Result group_pass(unsigned seed, unsigned members, const Fault* f = nullptr) {
  Result r;
  coherence_group_pass(seed, f, members, &on_threads, r);
  r.digest = reduce_checkpoints(r);
  return r;
}

TEST(CoherenceCheck, ModelGivesThePinnedReferenceOfEveryGroupAndSeed) {
  for (unsigned m = 1; m <= kCoherenceMaxMembers; ++m)
    for (unsigned k = 0; k < kScalarSeeds; ++k) {
      const check_model::Outcome o = check_model::coherence_pass(coherence_seed(k), m, kCoherenceIterations);
      EXPECT_EQ(o.digest, coherence_references(m)[k].digest) << m << " members, seed " << k;
      for (unsigned i = 0; i < kCheckpoints; ++i)
        EXPECT_EQ(o.checkpoints[i], coherence_references(m)[k].checkpoints[i]) << m << " " << k;
    }
  EXPECT_EQ(coherence_check.reference, coherence_references(1));
  EXPECT_EQ(coherence_references(0), nullptr);
  EXPECT_EQ(coherence_references(kCoherenceMaxMembers + 1), nullptr);
}

TEST(CoherenceCheck, AloneGivesThePinnedReferenceOfEverySeed) {
  for (unsigned k = 0; k < kScalarSeeds; ++k)
    EXPECT_EQ(run_pass(coherence_check, k).digest, coherence_references(1)[k].digest) << k;
}

// Two and three threads on the same lines at once: the sums still hold.
TEST(CoherenceCheck, GroupsOnThreadsGiveThePinnedReference) {
  for (unsigned m = 2; m <= kCoherenceMaxMembers; ++m)
    for (unsigned k : {0u, 7u, 15u}) {
      const Result r = group_pass(k, m);
      EXPECT_EQ(r.digest, coherence_references(m)[k].digest) << m << " members, seed " << k;
    }
}

TEST(CoherenceCheck, LostIncrementOrFlippedSumIsSeenWhereTheModelSays) {
  const Result clean = group_pass(3, 2);
  const uint64_t n = 2 * kCoherenceIterations;
  for (uint64_t op : {uint64_t{0}, uint64_t{1}, n / 2 + 1, n - 1}) {
    const Fault f{op, 0, Signature::LostIncrement};
    const Result bad = group_pass(3, 2, &f);
    EXPECT_NE(bad.digest, clean.digest) << op;
    EXPECT_EQ(bad.digest, check_model::coherence_pass(coherence_seed(3), 2, kCoherenceIterations,
                                                      {check_model::Wrong::LostIncrement, op, 0})
                              .digest)
        << op;
    EXPECT_EQ(first_bad_checkpoint(coherence_references(2)[3], bad), 0u) << "the lock xadd line's sum";
  }
  for (uint64_t op : {uint64_t{0}, uint64_t{9}, uint64_t{15}}) {
    const Fault f{op, 63, Signature::Flip};
    const Result bad = group_pass(3, 2, &f);
    EXPECT_EQ(first_bad_checkpoint(coherence_references(2)[3], bad), op);
    EXPECT_EQ(bad.digest,
              check_model::coherence_pass(coherence_seed(3), 2, kCoherenceIterations, {check_model::Wrong::Bit, op, 63})
                  .digest);
  }
}

} // namespace

namespace {

using check_model::AluOp;
namespace fl = check_model::flag;

// The models against cases worked from the instruction set reference: sums
// at the signed and unsigned edges, products that do and do not fit,
// one-bit shifts and rotates through the carry, truncating division.
TEST(IntegerModel, GivesThePublishedResultsAndFlags) {
  struct Case {
    AluOp op;
    uint64_t x, y, cin, value, high, flags;
  };
  const uint64_t top = uint64_t{1} << 63;
  const Case cases[] = {
      {AluOp::Add, top - 1, 1, 0, top, 0, fl::OF | fl::SF | fl::AF | fl::PF},     // signed overflow
      {AluOp::Add, ~uint64_t{0}, 1, 0, 0, 0, fl::CF | fl::ZF | fl::AF | fl::PF},  // unsigned wrap
      {AluOp::Add, 8, 8, 1, 17, 0, fl::AF | fl::PF},                              // adc: 8 + 8 + 1 carries out of bit 3
      {AluOp::Sub, 0, 1, 0, ~uint64_t{0}, 0, fl::CF | fl::SF | fl::AF | fl::PF},  // borrow
      {AluOp::Sub, top, 1, 0, top - 1, 0, fl::OF | fl::AF | fl::PF},              // signed overflow downward
      {AluOp::Sub, 9, 4, 1, 4, 0, 0},                                             // sbb
      {AluOp::Mul, top, 2, 0, 0, 1, fl::CF | fl::OF},                             // 2^64
      {AluOp::Mul, 3, 5, 0, 15, 0, 0},                                            // fits
      {AluOp::Imul, ~uint64_t{0}, ~uint64_t{0}, 0, 1, 0, 0},                      // -1 * -1
      {AluOp::Imul, top, 2, 0, 0, ~uint64_t{0}, fl::CF | fl::OF},                 // -2^63 * 2 = -2^64
      {AluOp::Shl, top >> 1, 1, 0, top, 0, fl::OF | fl::SF | fl::PF},             // OF = MSB ^ CF
      {AluOp::Shr, top | 1, 1, 0, top >> 1, 0, fl::CF | fl::OF | fl::PF},         // OF = the old MSB
      {AluOp::Sar, top | 1, 1, 0, top | (top >> 1), 0, fl::CF | fl::SF | fl::PF}, // OF = 0
      {AluOp::Rol, top, 1, 0, 1, 0, fl::CF | fl::OF},                             // CF = bit 0 of the result
      {AluOp::Ror, 1, 1, 0, top, 0, fl::CF | fl::OF},                             // OF = the top two bits' xor
      {AluOp::Rcl, top, 1, 0, 0, 0, fl::CF | fl::OF},                             // the MSB goes to CF
      {AluOp::Rcl, 0, 1, 1, 1, 0, 0},                                             // CF comes in at bit 0
      {AluOp::Rcr, 1, 1, 1, top, 0, fl::CF | fl::OF},                             // CF in at the top, bit 0 out
      {AluOp::Rcl, 1, 63, 1, top | (top >> 63 << 62), 0, 0},                      // 65-bit rotation, by 63
  };
  for (const Case& c : cases) {
    const check_model::Alu a = check_model::alu(c.op, c.x, c.y, c.cin);
    EXPECT_EQ(a.value, c.value) << static_cast<int>(c.op) << " " << c.x;
    EXPECT_EQ(a.high, c.high) << static_cast<int>(c.op) << " " << c.x;
    EXPECT_EQ(a.flags, c.flags) << static_cast<int>(c.op) << " " << c.x;
  }
  uint64_t q, r;
  check_model::signed_divide(8, -7, 2, q, r); // toward zero: -3 rem -1
  EXPECT_EQ(q, 0xFDu);
  EXPECT_EQ(r, 0xFFu);
  check_model::signed_divide(64, 7, -2, q, r);
  EXPECT_EQ(q, static_cast<uint64_t>(-3));
  EXPECT_EQ(r, 1u);
}

TEST(BitsModel, GivesThePublishedResults) {
  EXPECT_EQ(check_model::pdep64(0b101, 0b11010), 0b10010u); // source bits into the mask's places, low first
  EXPECT_EQ(check_model::pext64(0b10110, 0b11010), 0b101u);
  EXPECT_EQ(check_model::pdep64(~uint64_t{0}, 0), 0u);
  EXPECT_EQ(check_model::bextr64(0xFF00, 8, 4), 0xFu);
  EXPECT_EQ(check_model::bextr64(~uint64_t{0}, 60, 10), 0xFu); // past the end: zeros
  EXPECT_EQ(check_model::bextr64(~uint64_t{0}, 70, 10), 0u);
  EXPECT_EQ(check_model::leading_zeros(1, 64), 63u);
  EXPECT_EQ(check_model::leading_zeros(0, 32), 32u);
  EXPECT_EQ(check_model::leading_zeros(0x8000, 16), 0u);
  EXPECT_EQ(check_model::trailing_zeros(uint64_t{1} << 63, 64), 63u);
  EXPECT_EQ(check_model::trailing_zeros(0, 64), 64u);
}

} // namespace
