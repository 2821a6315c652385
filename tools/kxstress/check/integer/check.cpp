#include "check/baseline.h"

// The integer checks: integer (add/adc and sub/sbb chains, mul, imul, div,
// idiv, shifts and rotates at 8 to 64 bits, pass_x86_64.cpp) and integer-adx
// (mulx with adcx and adox, pass_adx.cpp). Every result and the flags after
// it fold into the digest words, so a wrong bit or a wrong carry changes the
// checkpoint. The model is tests/check/integer/integer_model.cpp;
// references.h is printed from it (print_scalar_references).
#include "check/integer/references.h"
#include "check/scalar_check.h"

namespace kxstress::check {
namespace {

std::string gate_adx(const platform::Features& f) {
  if (!f.adx) return platform::lacks(false, "ADX");
  return platform::lacks(f.bmi2, "BMI2");
}

// About 1.5 and 0.8 ms a pass on one core of the development machine (Zen 3,
// 2026).
constexpr uint64_t kIntegerSteps = 400, kAdxSteps = 1200;

} // namespace

// Declared in check/catalogue.cpp's list.
extern const Descriptor integer_check, integer_adx_check;

const Descriptor integer_check{.name = "integer",
                               .unit = "integer",
                               .references = kFromModel,
                               .gate = gate_baseline,
                               .seeds = kScalarSeeds,
                               .results = kCheckpoints * kIntegerSteps * kIntegerStepResults,
                               .result_bits = 64,
                               .pass = &descriptor_pass<scalar_integer>,
                               .reference = kIntegerReferences,
                               .signatures = signature_bit(Signature::StickyCarry),
                               .covers = "add/adc and sub/sbb chains, mul, imul, div and idiv at 8 to 64 bits, shifts "
                                         "and rotates (rcl, rcr), with their flags"};
const Descriptor integer_adx_check{.name = "integer-adx",
                                   .unit = "integer",
                                   .references = kFromModel,
                                   .gate = gate_adx,
                                   .seeds = kScalarSeeds,
                                   .results = kCheckpoints * kAdxSteps * kAdxStepResults,
                                   .result_bits = 64,
                                   .pass = &descriptor_pass<scalar_integer_adx>,
                                   .reference = kIntegerAdxReferences,
                                   .covers = "mulx with adcx and adox carrying two chains at once, with CF and OF"};

namespace {
const ScalarCheck kInteger{&integer_check, 0x1E7E6E5000000000ull, kIntegerSteps, kIntegerStepResults, &integer_pass};
const ScalarCheck kIntegerAdx{&integer_adx_check, 0xAD0C0A5500000000ull, kAdxSteps, kAdxStepResults, &integer_adx_pass};
} // namespace

const ScalarCheck& scalar_integer() { return kInteger; }
const ScalarCheck& scalar_integer_adx() { return kIntegerAdx; }

} // namespace kxstress::check
