#include "check/baseline.h"

// The string check: rep movsb/movsq up and down, apart and overlapping, rep
// stosb, repe cmpsb and repne scasb over 0 to 4096 bytes
// (pass_x86_64.cpp). The destination bytes, rcx, rsi, rdi and the flags
// after each fold into the digest words, so a short copy or a wrong count
// changes the checkpoint. The model is tests/check/string/string_model.cpp;
// references.h is printed from it (print_scalar_references).
#include "check/scalar_check.h"
#include "check/string/references.h"

namespace kxstress::check {
namespace {

// About 1.2 ms a pass on one core of the development machine (Zen 3, 2026).
constexpr uint64_t kStringSteps = 16;

} // namespace

// Declared in check/catalogue.cpp's list.
extern const Descriptor string_check;

const Descriptor string_check{.name = "string",
                              .unit = "string",
                              .references = kFromModel,
                              .gate = gate_baseline,
                              .seeds = kScalarSeeds,
                              .results = kCheckpoints * kStringSteps * kStringStepResults,
                              .result_bits = 64,
                              .pass = &descriptor_pass<scalar_string>,
                              .reference = kStringReferences,
                              .signatures = signature_bit(Signature::RepMovsbShort),
                              .covers = "rep movsb/movsq up and down, apart and overlapping, rep stosb, repe cmpsb, "
                                        "repne scasb over 0 to 4096 bytes; destination, rcx, rsi, rdi and flags"};

namespace {
const ScalarCheck kString{&string_check, 0x5791B6C0DE000000ull, kStringSteps, kStringStepResults, &string_pass};
} // namespace

const ScalarCheck& scalar_string() { return kString; }

} // namespace kxstress::check
