// The divide-sqrt check against its pinned references and the independent
// model (every seed), on this processor, and a flipped bit of each kind of
// result changing exactly what the model says from its checkpoint on.
#include <gtest/gtest.h>

#include "check/sse/divide_sqrt.h"
#include "check/sse/references_divide_sqrt.h"
#include "pinned_pass_tests.h"
#include "sse/divide_sqrt_model.h"

namespace {

using namespace kxstress::check;

const pinned_pass_tests::Check<DivideSqrtStart, DivideSqrtPass> kDivideSqrt{
    "divide-sqrt",    kDivideSqrtSeeds,       kDivideSqrtSteps, kDivideSqrtStepResults,
    divide_sqrt_seed, make_divide_sqrt_start, divide_sqrt_pass, check_model::divide_sqrt_pass};

TEST(DivideSqrt, ModelAndPassGiveEveryPinnedSeed) {
  pinned_pass_tests::model_and_pass_give_every_pinned_seed(kDivideSqrt);
}

TEST(DivideSqrt, InjectedFlipsChangeWhatTheModelSays) {
  pinned_pass_tests::injected_flips_change_what_the_model_says(kDivideSqrt);
}

} // namespace
