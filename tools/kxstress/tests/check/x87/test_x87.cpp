// The x87 checks: the arithmetic pass against its pinned references and the
// independent model (every seed), flips where the model says; the
// transcendental pass, judged by agreement, against the host's long double
// library within an ulp (a sanity model, not a pin), deterministic, and its
// signatures (F2XM1 off by one bit, FCOS wrong when input bit 23 is clear)
// seen from the checkpoint that holds the first affected result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "check/catalogue.h"
#include "check/x87/references.h"
#include "check/x87/x87.h"
#include "x87/x87_model.h"

namespace {

using namespace kxstress::check;

std::array<uint64_t, kCheckpoints> run_x87(unsigned seed, uint64_t steps, const Fault* f) {
  X87Start start;
  make_x87_start(x87_seed(seed), start);
  X87Pass p{&start, steps, f, {}};
  x87_pass(p);
  std::array<uint64_t, kCheckpoints> c;
  for (unsigned i = 0; i < kCheckpoints; ++i) c[i] = p.checkpoints[i];
  return c;
}

TEST(X87, ModelGivesEveryPinnedSeed) {
  const Descriptor& d = *find("x87");
  ASSERT_EQ(d.seeds, kX87Seeds);
  for (unsigned s = 0; s < d.seeds; ++s) {
    const check_model::Outcome o = check_model::x87_pass(x87_seed(s), kX87Steps);
    EXPECT_EQ(o.digest, d.reference[s].digest) << "seed " << s;
    for (unsigned c = 0; c < kCheckpoints; ++c) EXPECT_EQ(o.checkpoints[c], d.reference[s].checkpoints[c]) << s;
  }
}

TEST(X87, PassGivesEveryPinnedSeedWhereItRuns) {
  const Descriptor& d = *find("x87");
  if (!d.gate(kxstress::platform::features()).empty()) GTEST_SKIP() << d.gate(kxstress::platform::features());
  for (unsigned s = 0; s < d.seeds; ++s) {
    const Result r = run_pass(d, s);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.digest, d.reference[s].digest) << "seed " << s;
    EXPECT_EQ(first_bad_checkpoint(d.reference[s], r), kCheckpoints) << "seed " << s;
  }
}

// Each kind of result: a chain value (mantissa and exponent), an
// environment, an integer, a remainder; early, middle and late. The model's
// 24- and 53-bit residuals assume operands of like magnitude, as the pass
// keeps them: flips there stay within the chain's precision.
TEST(X87, InjectedFlipsChangeWhatTheModelSays) {
  const uint64_t steps = 20, results = kCheckpoints * steps * kX87StepResults;
  const check_model::Outcome clean = check_model::x87_pass(x87_seed(5), steps);
  const Fault cases[] = {{2, 45, Signature::Flip},
                         {results / 2 + 22, 70, Signature::Flip}, // the 64-bit chain's fsqrt: its exponent
                         {results / 2 + 1, 9, Signature::Flip},   // the environment after the 24-bit fadd: C1
                         {results / 3 * 1 + 24 - (results / 3) % 32, 63, Signature::Flip},
                         {results - 3, 0, Signature::Flip},
                         {results - 1, 47, Signature::Flip}};
  for (const Fault& f : cases) {
    SCOPED_TRACE(testing::Message() << "op " << f.op << " bit " << f.bit);
    const auto bad = run_x87(5, steps, &f);
    const check_model::Flip flip{f.op, f.bit};
    const check_model::Outcome expect = check_model::x87_pass(x87_seed(5), steps, &flip);
    const unsigned holder = static_cast<unsigned>(f.op / (results / kCheckpoints));
    for (unsigned c = 0; c < kCheckpoints; ++c) {
      EXPECT_EQ(bad[c], expect.checkpoints[c]) << "checkpoint " << c;
      if (c < holder) {
        EXPECT_EQ(bad[c], clean.checkpoints[c]) << "checkpoint " << c;
      }
    }
    EXPECT_NE(bad[holder], clean.checkpoints[holder]);
  }
}

// The transcendental results against the host's long double functions,
// within 2^-58 absolute (results below 1; fcos near pi/2 loses relative
// accuracy to the x87's own pi, so not in ulps). This catches a pass
// computing the wrong thing; the judging is by agreement.
TEST(X87Transcendental, ResultsAreCloseToTheHostLibrary) {
  const uint64_t seed = x87_transcendental_seed(0);
  for (uint64_t step = 0; step < 200; ++step) {
    const uint64_t w = x87_transcendental_word(seed, step);
    long double u = std::ldexp(static_cast<long double>(w | (uint64_t{1} << 63)), -64); // [0.5, 1)
    if (w & 1) u = -u;
    long double got;
    __asm__("f2xm1" : "=t"(got) : "0"(u));
    EXPECT_NEAR(double(std::ldexp(got - (std::exp2(u) - 1), 58)), 0.0, 1.0) << step;
    const long double a = std::ldexp(static_cast<long double>(w | (uint64_t{1} << 63)), -64 + int(w >> 63));
    __asm__("fcos" : "=t"(got) : "0"(a));
    EXPECT_NEAR(double(std::ldexp(got - std::cos(a), 58)), 0.0, 1.0) << step;
  }
}

std::array<uint64_t, kCheckpoints> run_trans(unsigned seed, uint64_t steps, const Fault* f) {
  X87TransPass p{x87_transcendental_seed(seed), steps, f, {}};
  x87_transcendental_pass(p);
  std::array<uint64_t, kCheckpoints> c;
  for (unsigned i = 0; i < kCheckpoints; ++i) c[i] = p.checkpoints[i];
  return c;
}

TEST(X87Transcendental, RepeatsAndEverySeedDiffers) {
  const Descriptor& d = *find("x87-transcendental");
  EXPECT_EQ(std::string(d.references), kByAgreement);
  EXPECT_EQ(d.reference, nullptr);
  std::set<uint64_t> digests;
  for (unsigned s = 0; s < d.seeds; ++s) {
    const Result a = run_pass(d, s), b = run_pass(d, s);
    ASSERT_TRUE(a.ran);
    EXPECT_EQ(a.digest, b.digest) << "seed " << s;
    digests.insert(a.digest);
  }
  EXPECT_EQ(digests.size(), d.seeds);
}

// F2XM1 result number op off in one bit; FCOS wrong only on inputs whose
// bit 23 is clear (about half): first seen in the checkpoint holding the
// first affected result, and never before.
TEST(X87Transcendental, SignaturesAreSeenWhereTheyFirstHit) {
  const uint64_t steps = 40;
  const auto clean = run_trans(2, steps, nullptr);
  const uint64_t per = steps; // steps per checkpoint: one f2xm1 each
  for (uint64_t op : {uint64_t{0}, uint64_t{7 * per + 3}, uint64_t{16 * per - 1}}) {
    const Fault f{op, 17, Signature::F2xm1OneBit};
    const auto bad = run_trans(2, steps, &f);
    const unsigned holder = static_cast<unsigned>(op / per);
    for (unsigned c = 0; c < holder; ++c) EXPECT_EQ(bad[c], clean[c]) << op << " " << c;
    for (unsigned c = holder; c < kCheckpoints; ++c) EXPECT_NE(bad[c], clean[c]) << op << " " << c;
  }
  uint64_t first_clear = 0;
  while ((x87_transcendental_word(x87_transcendental_seed(2), first_clear) | (uint64_t{1} << 63)) & (uint64_t{1} << 23))
    ++first_clear;
  const Fault fcos{0, 40, Signature::FcosBit23Clear};
  const auto bad = run_trans(2, steps, &fcos);
  const unsigned holder = static_cast<unsigned>(first_clear / per);
  for (unsigned c = 0; c < holder; ++c) EXPECT_EQ(bad[c], clean[c]) << c;
  EXPECT_NE(bad[holder], clean[holder]);
  // The same fault where every input has bit 23 set would never be seen:
  // the signature hits only what it says.
  EXPECT_LT(first_clear, 16 * per);
}

} // namespace
