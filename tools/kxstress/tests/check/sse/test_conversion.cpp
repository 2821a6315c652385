// The conversion check against its pinned references and the independent
// model (every seed), on this processor, and a flipped bit of each kind of
// result changing exactly what the model says from its checkpoint on.
#include <gtest/gtest.h>

#include "check/sse/conversion.h"
#include "check/sse/references_conversion.h"
#include "pinned_pass_tests.h"
#include "sse/conversion_model.h"

namespace {

using namespace kxstress::check;

const pinned_pass_tests::Check<ConversionStart, ConversionPass> kConversion{
    "conversion",    kConversionSeeds,      kConversionSteps, kConversionStepResults,
    conversion_seed, make_conversion_start, conversion_pass,  check_model::conversion_pass};

TEST(Conversion, ModelAndPassGiveEveryPinnedSeed) {
  pinned_pass_tests::model_and_pass_give_every_pinned_seed(kConversion);
}

TEST(Conversion, InjectedFlipsChangeWhatTheModelSays) {
  pinned_pass_tests::injected_flips_change_what_the_model_says(kConversion);
}

} // namespace
