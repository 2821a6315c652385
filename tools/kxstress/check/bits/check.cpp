/*
 * Defines five checks, each as a pair of constants that refer to each other. The Descriptor
 * carries the gate, the result total and the reference table, and its pass is descriptor_pass
 * instantiated on an accessor function. That accessor returns the ScalarCheck, which points back
 * to the Descriptor and adds the step count, the results per step and the instruction set's own
 * pass. A new check needs all of these parts: gate, Descriptor, ScalarCheck and accessor.
 */
#include "check/baseline.h"

// The bit-manipulation checks: bsf/bsr (pass_x86_64.cpp), popcnt, lzcnt,
// BMI1 and BMI2, one pass_<isa>.cpp each over the one body in pass.h. Each
// result and the flags after it fold into the digest words, so a wrong bit
// changes the checkpoint. The model is tests/check/bits/bits_model.cpp;
// references.h is printed from it (print_scalar_references).
#include "check/bits/references.h"
#include "check/scalar_check.h"

namespace kxstress::check {
namespace {

// Steps between two checkpoints, used both in the descriptors' totals and in the ScalarChecks: a
// check with 3 results a step makes 3000 per checkpoint. Another value moves every checkpoint, so
// the pinned tables would have to be printed again.
constexpr uint64_t kBitSteps = 1000;

std::string gate_popcnt(const platform::Features& f) { return platform::lacks(f.popcnt, "POPCNT"); }
// The gate matters because an older processor does not fault on lzcnt: it ignores the prefix and
// runs bsr. For a 64-bit 1, lzcnt gives 63 and bsr gives 0, so a sound processor would seem to
// fail.
std::string gate_lzcnt(const platform::Features& f) { return platform::lacks(f.lzcnt, "LZCNT"); }
// tzcnt likewise runs as bsf where BMI1 is absent, with other flags and no defined count for zero,
// while andn and bextr raise an invalid-opcode fault.
std::string gate_bmi1(const platform::Features& f) { return platform::lacks(f.bmi1, "BMI1"); }
std::string gate_bmi2(const platform::Features& f) { return platform::lacks(f.bmi2, "BMI2"); }

} // namespace

// Declared in check/catalogue.cpp's list.
extern const Descriptor bits_bsf_bsr_check, bits_popcnt_check, bits_lzcnt_check, bits_bmi1_check, bits_bmi2_check;

// bsf and bsr belong to plain x86-64, so none of the feature gates above applies. ZF, set when the
// source is zero, is the only flag they define.
const Descriptor bits_bsf_bsr_check{.name = "bits-bsf-bsr",
                                    .unit = "bit-manipulation",
                                    .references = kFromModel,
                                    .gate = gate_baseline,
                                    .seeds = kScalarSeeds,
                                    .results = kCheckpoints * kBitSteps * kBsfBsrStepResults,
                                    .result_bits = 64,
                                    .pass = &descriptor_pass<scalar_bits_bsf_bsr>,
                                    .reference = kBitsBsfBsrReferences,
                                    .covers = "bsf and bsr (64, 32 bits) with ZF"};
const Descriptor bits_popcnt_check{.name = "bits-popcnt",
                                   .unit = "bit-manipulation",
                                   .references = kFromModel,
                                   .gate = gate_popcnt,
                                   .seeds = kScalarSeeds,
                                   .results = kCheckpoints * kBitSteps * kPopcntStepResults,
                                   .result_bits = 64,
                                   .pass = &descriptor_pass<scalar_bits_popcnt>,
                                   .reference = kBitsPopcntReferences,
                                   .covers = "popcnt (64, 32, 16 bits) with its flags"};
// CF reports a zero source and ZF a zero count: a 64-bit 0 gives 64 with CF set, and a value with
// its top bit set gives 0 with ZF set.
const Descriptor bits_lzcnt_check{.name = "bits-lzcnt",
                                  .unit = "bit-manipulation",
                                  .references = kFromModel,
                                  .gate = gate_lzcnt,
                                  .seeds = kScalarSeeds,
                                  .results = kCheckpoints * kBitSteps * kLzcntStepResults,
                                  .result_bits = 64,
                                  .pass = &descriptor_pass<scalar_bits_lzcnt>,
                                  .reference = kBitsLzcntReferences,
                                  .covers = "lzcnt (64, 32, 16 bits) with CF and ZF"};
const Descriptor bits_bmi1_check{.name = "bits-bmi1",
                                 .unit = "bit-manipulation",
                                 .references = kFromModel,
                                 .gate = gate_bmi1,
                                 .seeds = kScalarSeeds,
                                 .results = kCheckpoints * kBitSteps * kBmi1StepResults,
                                 .result_bits = 64,
                                 .pass = &descriptor_pass<scalar_bits_bmi1>,
                                 .reference = kBitsBmi1References,
                                 .covers = "tzcnt, andn and bextr with their flags"};
// Only bzhi writes flags here; the other six leave them as they were.
const Descriptor bits_bmi2_check{.name = "bits-bmi2",
                                 .unit = "bit-manipulation",
                                 .references = kFromModel,
                                 .gate = gate_bmi2,
                                 .seeds = kScalarSeeds,
                                 .results = kCheckpoints * kBitSteps * kBmi2StepResults,
                                 .result_bits = 64,
                                 .pass = &descriptor_pass<scalar_bits_bmi2>,
                                 .reference = kBitsBmi2References,
                                 .covers = "bzhi with its flags, pdep, pext, shlx, sarx, shrx and rorx"};

namespace {
// These follow the descriptors because they take their addresses. The opposite link goes through
// the accessor function's name, so a descriptor can be defined before its ScalarCheck exists.
const ScalarCheck kBsfBsr{&bits_bsf_bsr_check, 0xB5FB5F0000000000ull, kBitSteps, kBsfBsrStepResults,
                          &bits_bsf_bsr_pass};
const ScalarCheck kPopcnt{&bits_popcnt_check, 0x90C7000000000000ull, kBitSteps, kPopcntStepResults, &bits_popcnt_pass};
const ScalarCheck kLzcnt{&bits_lzcnt_check, 0x12C7000000000000ull, kBitSteps, kLzcntStepResults, &bits_lzcnt_pass};
const ScalarCheck kBmi1{&bits_bmi1_check, 0xB3110000000000ull, kBitSteps, kBmi1StepResults, &bits_bmi1_pass};
const ScalarCheck kBmi2{&bits_bmi2_check, 0xB3120000000000ull, kBitSteps, kBmi2StepResults, &bits_bmi2_pass};
} // namespace

// The constants above are local to this file; these functions are the way to them from outside.
// Each returns a reference to a constant that lives as long as the program, so callers may keep
// it.
const ScalarCheck& scalar_bits_bsf_bsr() { return kBsfBsr; }
const ScalarCheck& scalar_bits_popcnt() { return kPopcnt; }
const ScalarCheck& scalar_bits_lzcnt() { return kLzcnt; }
const ScalarCheck& scalar_bits_bmi1() { return kBmi1; }
const ScalarCheck& scalar_bits_bmi2() { return kBmi2; }

} // namespace kxstress::check
