// The two tests an SSE check pinned from its model takes, on this
// processor: the model and the pass give every seed's pinned reference, and
// a flipped bit of each kind of result changes exactly what the model says
// from its checkpoint on.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>

#include "check/catalogue.h"
#include "model/check_model.h"

namespace pinned_pass_tests {

// A check's pass and its model, as its header and the model's give them.
template <class Start, class Pass> struct Check {
  const char* name; // in the catalogue
  unsigned seeds;
  uint64_t steps; // per checkpoint, as shipped
  uint64_t step_results;
  uint64_t (*seed)(unsigned);
  void (*make_start)(uint64_t, Start&);
  void (*pass)(Pass&);
  check_model::Outcome (*model)(uint64_t seed, uint64_t steps, const check_model::Flip* flip);
};

template <class Start, class Pass> void model_and_pass_give_every_pinned_seed(const Check<Start, Pass>& k) {
  using namespace kxstress::check;
  const Descriptor& d = *find(k.name);
  ASSERT_EQ(d.seeds, k.seeds);
  for (unsigned s = 0; s < d.seeds; ++s) {
    const check_model::Outcome o = k.model(k.seed(s), k.steps, nullptr);
    EXPECT_EQ(o.digest, d.reference[s].digest) << "seed " << s;
    const Result r = run_pass(d, s);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.digest, d.reference[s].digest) << "seed " << s;
    EXPECT_EQ(first_bad_checkpoint(d.reference[s], r), kCheckpoints) << "seed " << s;
  }
}

// Short passes from seed 4, flips at the first results, mid-pass and the
// last, in each 64-bit lane's low and high bits.
template <class Start, class Pass> void injected_flips_change_what_the_model_says(const Check<Start, Pass>& k) {
  using namespace kxstress::check;
  const uint64_t steps = 30, results = kCheckpoints * steps * k.step_results;
  const check_model::Outcome clean = k.model(k.seed(4), steps, nullptr);
  for (uint64_t op : {uint64_t{0}, uint64_t{3}, results / 2 + 5, results / 2 + 6, results - 1})
    for (unsigned bit : {0u, 31u, 63u, 64u, 127u}) {
      SCOPED_TRACE(testing::Message() << "op " << op << " bit " << bit);
      Start start;
      k.make_start(k.seed(4), start);
      const Fault f{op, bit, Signature::Flip};
      Pass p{&start, steps, &f, {}};
      k.pass(p);
      const check_model::Flip flip{op, bit};
      const check_model::Outcome expect = k.model(k.seed(4), steps, &flip);
      const unsigned holder = static_cast<unsigned>(op / (results / kCheckpoints));
      for (unsigned c = 0; c < kCheckpoints; ++c) {
        EXPECT_EQ(p.checkpoints[c], expect.checkpoints[c]) << c;
        if (c < holder) {
          EXPECT_EQ(p.checkpoints[c], clean.checkpoints[c]) << c;
        }
      }
      EXPECT_NE(p.checkpoints[holder], clean.checkpoints[holder]);
    }
}

} // namespace pinned_pass_tests
