// The conversion check against its pinned references and the independent
// model (every seed), on this processor, and a flipped bit of each kind of
// result changing exactly what the model says from its checkpoint on.
#include <gtest/gtest.h>

#include "check/catalogue.h"
#include "check/conversion.h"
#include "check/conversion_references.h"
#include "conversion_model.h"

namespace {

using namespace kxstress::check;

TEST(Conversion, ModelAndPassGiveEveryPinnedSeed) {
  const Descriptor& d = *find("conversion");
  // The loop below runs to d.seeds and indexes the reference table with it, so a differing count
  // ends the test here.
  ASSERT_EQ(d.seeds, kConversionSeeds);
  for (unsigned s = 0; s < d.seeds; ++s) {
    const check_model::Outcome o = check_model::conversion_pass(conversion_seed(s), kConversionSteps);
    EXPECT_EQ(o.digest, d.reference[s].digest) << "seed " << s;
    const Result r = run_pass(d, s);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.digest, d.reference[s].digest) << "seed " << s;
    // first_bad_checkpoint gives kCheckpoints, one past the last index, when no checkpoint
    // differs.
    EXPECT_EQ(first_bad_checkpoint(d.reference[s], r), kCheckpoints) << "seed " << s;
  }
}

TEST(Conversion, InjectedFlipsChangeWhatTheModelSays) {
  // steps is the length of one checkpoint, so each holds 30 * kConversionStepResults results.
  const uint64_t steps = 30, results = kCheckpoints * steps * kConversionStepResults;
  const check_model::Outcome clean = check_model::conversion_pass(conversion_seed(4), steps);
  for (uint64_t op : {uint64_t{0}, uint64_t{3}, results / 2 + 5, results / 2 + 6, results - 1})
    for (unsigned bit : {0u, 31u, 63u, 64u, 127u}) {
      SCOPED_TRACE(testing::Message() << "op " << op << " bit " << bit);
      ConversionStart start;
      make_conversion_start(conversion_seed(4), start);
      const Fault f{op, bit, Signature::Flip};
      // Calling the pass directly allows this short length; it yields checkpoints but no digest,
      // so only those are compared.
      ConversionPass p{&start, steps, &f, {}};
      conversion_pass(p);
      const check_model::Flip flip{op, bit};
      const check_model::Outcome expect = check_model::conversion_pass(conversion_seed(4), steps, &flip);
      // With 16 checkpoints, op results / 2 + 5 falls in checkpoint 8 and results - 1 in 15.
      const unsigned holder = static_cast<unsigned>(op / (results / kCheckpoints));
      for (unsigned c = 0; c < kCheckpoints; ++c) {
        EXPECT_EQ(p.checkpoints[c], expect.checkpoints[c]) << c;
        if (c < holder) {
          EXPECT_EQ(p.checkpoints[c], clean.checkpoints[c]) << c;
        }
      }
      // Agreement with the model alone would also hold if both ignored the flip; this proves that
      // it took effect.
      EXPECT_NE(p.checkpoints[holder], clean.checkpoints[holder]);
    }
}

} // namespace
