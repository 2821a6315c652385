// The fp64 checks against their pinned references and the independent
// model: model == reference for every seed and width; every width this
// processor runs (and AVX-512 over SIMDe) == reference; a flipped bit and a
// chain collapsing to 0 change exactly what the model says, from the
// checkpoint that holds them on.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <string>

#include "check/catalogue.h"
#include "check/fp64/fp64.h"
#include "check/fp64/references.h"
#include "fp64/fp64_model.h"

namespace {

using namespace kxstress::check;

struct Width {
  const char* name;
  unsigned lanes, id;
  bool fused;
  void (*pass)(Fp64Pass&);
  bool portable; // the SIMDe build: runs anywhere
};

const Width kWidths[] = {
    {"fp64-sse2", 2, 2, false, &fp64_sse2_pass, false},
    {"fp64-avx", 4, 4, false, &fp64_avx_pass, false},
    {"fp64-avx2", 4, 5, true, &fp64_avx2_pass, false},
    {"fp64-avx512", 8, 8, true, &fp64_avx512_pass, false},
    {"fp64-avx512", 8, 8, true, &fp64_avx512_portable_pass, true},
};

bool runs_here(const Width& w) {
#ifdef _WIN32
  // The SIMDe build's fused multiply-add is the C library's, which MinGW's rounds twice.
  if (w.portable) return false;
#endif
  return w.portable || find(w.name)->gate(kxstress::platform::features()).empty();
}

std::array<uint64_t, kCheckpoints> run(const Width& w, unsigned seed, uint64_t steps, const Fault* f) {
  Fp64Start start;
  make_fp64_start_for_tests(fp64_seed(w.id, seed), start);
  Fp64Pass p{&start, steps, f, {}};
  const uint32_t saved = _mm_getcsr();
  _mm_setcsr(0x1F80);
  w.pass(p);
  _mm_setcsr(saved);
  std::array<uint64_t, kCheckpoints> c;
  for (unsigned i = 0; i < kCheckpoints; ++i) c[i] = p.checkpoints[i];
  return c;
}

class Fp64 : public ::testing::TestWithParam<Width> {};

std::string name_of(const ::testing::TestParamInfo<Width>& p) {
  std::string n = p.param.name;
  for (char& c : n)
    if (c == '-') c = '_';
  return p.param.portable ? n + "_simde" : n;
}

INSTANTIATE_TEST_SUITE_P(Widths, Fp64, ::testing::ValuesIn(kWidths), name_of);

TEST_P(Fp64, ModelGivesEveryPinnedSeed) {
  const Width w = GetParam();
  if (w.portable) GTEST_SKIP() << "the same references as the native AVX-512 width";
  const Descriptor& d = *find(w.name);
  ASSERT_EQ(d.seeds, kFp64Seeds);
  EXPECT_EQ(d.result_bits, 64 * w.lanes);
  EXPECT_EQ(d.results, kCheckpoints * kFp64Steps * kFp64StepResults);
  for (unsigned s = 0; s < d.seeds; ++s) {
    bool ranges_held = false;
    const check_model::Outcome o =
        check_model::fp64_pass(w.lanes, w.fused, fp64_seed(w.id, s), kFp64Steps, nullptr, ~uint64_t{0}, &ranges_held);
    EXPECT_TRUE(ranges_held) << "seed " << s << ": a word left its range or an offset sum rounded";
    EXPECT_EQ(o.digest, d.reference[s].digest) << "seed " << s;
    for (unsigned c = 0; c < kCheckpoints; ++c) EXPECT_EQ(o.checkpoints[c], d.reference[s].checkpoints[c]) << s;
  }
}

TEST_P(Fp64, PassGivesEveryPinnedSeedWhereItRuns) {
  const Width w = GetParam();
  if (!runs_here(w)) GTEST_SKIP() << w.name << " cannot run on this processor";
  const Descriptor& d = *find(w.name);
  for (unsigned s = 0; s < d.seeds; s += w.portable ? 5 : 1) {
    const auto c = run(w, s, kFp64Steps, nullptr);
    for (unsigned i = 0; i < kCheckpoints; ++i) EXPECT_EQ(c[i], d.reference[s].checkpoints[i]) << "seed " << s;
    if (!w.portable) {
      const Result r = run_pass(d, s);
      EXPECT_TRUE(r.ran);
      EXPECT_EQ(r.digest, d.reference[s].digest) << "seed " << s;
    }
  }
}

// One flipped bit early, in the middle and late; in a low, a high and a
// sign bit (a scalar result takes bit % 64); in a product, an offset sum
// and a sum, and in a rotation's lane; then
// the scalar chain collapsing to 0, from a vector result and from its own.
TEST_P(Fp64, InjectedFaultsChangeWhatTheModelSays) {
  const Width w = GetParam();
  if (!runs_here(w)) GTEST_SKIP() << w.name << " cannot run on this processor";
  const uint64_t per_step = kFp64StepResults;
  const uint64_t steps = 50, results = kCheckpoints * steps * per_step;
  const check_model::Outcome clean = check_model::fp64_pass(w.lanes, w.fused, fp64_seed(w.id, 3), steps);
  struct Case {
    uint64_t op;
    unsigned bit;
    Signature sig;
  };
  const Case cases[] = {
      {3, 0, Signature::Flip},
      {1, 62, Signature::Flip},                                        // a product's exponent: its offset sum rounds
      {kFp64GroupResults + 5, 7, Signature::Flip},                     // an offset sum
      {2 * kFp64GroupResults + 9, 63, Signature::Flip},                // a sum's sign
      {results / 2 + per_step - 2, 64 * w.lanes - 2, Signature::Flip}, // a scalar result: bit 62
      {results / 2 + 1, 64 * (w.lanes - 1) + 63, Signature::Flip},
      {5 * per_step + kFp64GroupResults * kFp64Groups, 64 * (w.lanes - 1) + 5, Signature::Flip}, // a rotation
      {results - 2, 51, Signature::Flip},
      {results / 4 + 12, 0, Signature::ChainToZero},
      {results - 2, 0, Signature::ChainToZero}, // t1 and u of the pass's last step
      {results - 1, 0, Signature::ChainToZero}, // its last result alone
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "op " << k.op << " bit " << k.bit << " signature "
                                    << kSignatureNames[static_cast<unsigned>(k.sig)]);
    const Fault f{k.op, k.bit, k.sig};
    const auto bad = run(w, 3, steps, &f);
    const check_model::Flip flip{k.op, k.bit};
    const check_model::Outcome expect =
        k.sig == Signature::Flip ? check_model::fp64_pass(w.lanes, w.fused, fp64_seed(w.id, 3), steps, &flip)
                                 : check_model::fp64_pass(w.lanes, w.fused, fp64_seed(w.id, 3), steps, nullptr, k.op);
    // The scalar chain (the step's last three results) is zeroed from the
    // first of its results at or after op.
    const uint64_t first =
        k.sig == Signature::Flip || k.op % per_step >= per_step - 3 ? k.op : k.op / per_step * per_step + per_step - 3;
    const unsigned holder = static_cast<unsigned>(first / (results / kCheckpoints));
    for (unsigned c = 0; c < kCheckpoints; ++c) {
      EXPECT_EQ(bad[c], expect.checkpoints[c]) << "checkpoint " << c;
      if (c < holder) {
        EXPECT_EQ(bad[c], clean.checkpoints[c]) << "checkpoint " << c;
      }
    }
    EXPECT_NE(bad[holder], clean.checkpoints[holder]);
  }
}

} // namespace
