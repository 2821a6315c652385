#include "check/baseline.h"

// The descriptors of the general-purpose-register checks, their gates and
// sizes. The passes live in their instruction sets' files.
#include "check/scalar_check.h"

#include <memory>

#include "check/coherence/coherence.h"
#include "check/digest.h"
#include "check/coherence/references.h"

namespace kxstress::check {
namespace {

// x86-64 itself: the baseline files are compiled for it, SSE2 included.
std::string gate_baseline(const platform::Features& f) { return platform::lacks(f.sse2, "SSE2"); }
std::string gate_adx(const platform::Features& f) {
  if (!f.adx) return platform::lacks(false, "ADX");
  return platform::lacks(f.bmi2, "BMI2");
}

// Sizes: about 1.5, 0.8 and 1.2 ms a pass on one core of the development
// machine (Zen 3, 2026).
constexpr uint64_t kIntegerSteps = 400, kAdxSteps = 1200, kStringSteps = 16;
constexpr uint64_t kBitSteps = 1000;

std::string gate_popcnt(const platform::Features& f) { return platform::lacks(f.popcnt, "POPCNT"); }
std::string gate_lzcnt(const platform::Features& f) { return platform::lacks(f.lzcnt, "LZCNT"); }
std::string gate_bmi1(const platform::Features& f) { return platform::lacks(f.bmi1, "BMI1"); }
std::string gate_bmi2(const platform::Features& f) { return platform::lacks(f.bmi2, "BMI2"); }

template <const ScalarCheck& (*kWhich)()> void descriptor_pass(unsigned seed, const Fault* fault, Result& out) {
  const ScalarCheck& c = kWhich();
  ScalarPass p{seed_word(c.seed_base, seed), c.steps, fault, {}};
  c.pass(p);
  for (unsigned i = 0; i < kCheckpoints; ++i) out.checkpoints[i] = p.checkpoints[i];
}

// The coherence check's pass alone on the calling thread (a group of one);
// across CPUs it runs through coherence_group_pass().
void coherence_alone(unsigned seed, const Fault* fault, Result& out) {
  coherence_group_pass(seed, fault, 1, nullptr, out);
}

} // namespace

extern const Descriptor integer_check, integer_adx_check, string_check, coherence_check;
extern const Descriptor bits_bsf_bsr_check, bits_popcnt_check, bits_lzcnt_check, bits_bmi1_check, bits_bmi2_check;

#define KX_BITS_CHECK(var, name, gate, per_step, accessor, refs, covers)                                               \
  const Descriptor var{name,                                                                                           \
                       "bit-manipulation",                                                                             \
                       kFromModel,                                                                                     \
                       gate,                                                                                           \
                       kScalarSeeds,                                                                                   \
                       kCheckpoints * kBitSteps * per_step,                                                            \
                       64,                                                                                             \
                       &descriptor_pass<accessor>,                                                                     \
                       refs,                                                                                           \
                       nullptr,                                                                                        \
                       0,                                                                                              \
                       covers};
KX_BITS_CHECK(bits_bsf_bsr_check, "bits-bsf-bsr", gate_baseline, kBsfBsrStepResults, scalar_bits_bsf_bsr,
              kBitsBsfBsrReferences, "bsf and bsr (64, 32 bits) with ZF")
KX_BITS_CHECK(bits_popcnt_check, "bits-popcnt", gate_popcnt, kPopcntStepResults, scalar_bits_popcnt,
              kBitsPopcntReferences, "popcnt (64, 32, 16 bits) with its flags")
KX_BITS_CHECK(bits_lzcnt_check, "bits-lzcnt", gate_lzcnt, kLzcntStepResults, scalar_bits_lzcnt, kBitsLzcntReferences,
              "lzcnt (64, 32, 16 bits) with CF and ZF")
KX_BITS_CHECK(bits_bmi1_check, "bits-bmi1", gate_bmi1, kBmi1StepResults, scalar_bits_bmi1, kBitsBmi1References,
              "tzcnt, andn and bextr with their flags")
KX_BITS_CHECK(bits_bmi2_check, "bits-bmi2", gate_bmi2, kBmi2StepResults, scalar_bits_bmi2, kBitsBmi2References,
              "bzhi with its flags, pdep, pext, shlx, sarx, shrx and rorx")
#undef KX_BITS_CHECK

const Descriptor integer_check{
    "integer",
    "integer",
    kFromModel,
    gate_baseline,
    kScalarSeeds,
    kCheckpoints* kIntegerSteps* kIntegerStepResults,
    64,
    &descriptor_pass<scalar_integer>,
    kIntegerReferences,
    nullptr,
    signature_bit(Signature::StickyCarry),
    "add/adc and sub/sbb chains, mul, imul, div and idiv at 8 to 64 bits, shifts and rotates "
    "(rcl, rcr), with their flags"};
const Descriptor integer_adx_check{"integer-adx",
                                   "integer",
                                   kFromModel,
                                   gate_adx,
                                   kScalarSeeds,
                                   kCheckpoints* kAdxSteps* kAdxStepResults,
                                   64,
                                   &descriptor_pass<scalar_integer_adx>,
                                   kIntegerAdxReferences,
                                   nullptr,
                                   0,
                                   "mulx with adcx and adox carrying two chains at once, with CF and OF"};
const Descriptor string_check{"string",
                              "string",
                              kFromModel,
                              gate_baseline,
                              kScalarSeeds,
                              kCheckpoints* kStringSteps* kStringStepResults,
                              64,
                              &descriptor_pass<scalar_string>,
                              kStringReferences,
                              nullptr,
                              signature_bit(Signature::RepMovsbShort),
                              "rep movsb/movsq up and down, apart and overlapping, rep stosb, repe cmpsb, repne scasb "
                              "over 0 to 4096 bytes; destination, rcx, rsi, rdi and flags"};

const Descriptor coherence_check{"coherence",
                                 "coherence",
                                 kFromModel,
                                 gate_baseline,
                                 kScalarSeeds,
                                 kCheckpoints, // each checkpoint holds one final sum
                                 64,
                                 &coherence_alone,
                                 kCoherenceReferences[0],
                                 nullptr,
                                 signature_bit(Signature::LostIncrement),
                                 "lock xadd, lock cmpxchg and xchg on shared lines and per-CPU byte slots in them, "
                                 "across CPUs (verify: pairs; screen: SMT sibling and a distant core)"};

const Reference* coherence_references(unsigned members) {
  return members >= 1 && members <= kCoherenceMaxMembers ? kCoherenceReferences[members - 1] : nullptr;
}

uint64_t coherence_seed(unsigned k) { return seed_word(kCoherenceSeedBase, k % kScalarSeeds); }

void coherence_group_pass(unsigned seed, const Fault* fault, unsigned members,
                          void (*run_others)(CoherenceGroup&, unsigned members, void* context), Result& out,
                          void* context) {
  std::unique_ptr<CoherenceGroup> g(new CoherenceGroup);
  coherence_start(*g, coherence_seed(seed), members, kCoherenceIterations, fault);
  if (run_others != nullptr) {
    run_others(*g, members, context); // starts members 1.., runs member 0 here, joins them
  } else {
    for (unsigned r = 0; r < g->members; ++r) coherence_member(*g, r);
  }
  coherence_finish(*g, out.checkpoints.data());
}

namespace {
const ScalarCheck kInteger{&integer_check, 0x1E7E6E5000000000ull, kIntegerSteps, kIntegerStepResults, &integer_pass};
const ScalarCheck kIntegerAdx{&integer_adx_check, 0xAD0C0A5500000000ull, kAdxSteps, kAdxStepResults, &integer_adx_pass};
const ScalarCheck kString{&string_check, 0x5791B6C0DE000000ull, kStringSteps, kStringStepResults, &string_pass};
const ScalarCheck kBsfBsr{&bits_bsf_bsr_check, 0xB5FB5F0000000000ull, kBitSteps, kBsfBsrStepResults,
                          &bits_bsf_bsr_pass};
const ScalarCheck kPopcnt{&bits_popcnt_check, 0x90C7000000000000ull, kBitSteps, kPopcntStepResults, &bits_popcnt_pass};
const ScalarCheck kLzcnt{&bits_lzcnt_check, 0x12C7000000000000ull, kBitSteps, kLzcntStepResults, &bits_lzcnt_pass};
const ScalarCheck kBmi1{&bits_bmi1_check, 0xB3110000000000ull, kBitSteps, kBmi1StepResults, &bits_bmi1_pass};
const ScalarCheck kBmi2{&bits_bmi2_check, 0xB3120000000000ull, kBitSteps, kBmi2StepResults, &bits_bmi2_pass};
const ScalarCheck* const kAll[] = {&kInteger, &kIntegerAdx, &kString, &kBsfBsr, &kPopcnt, &kLzcnt, &kBmi1, &kBmi2};
} // namespace

uint64_t seed_word(uint64_t base, unsigned k) { return mix64(base + k); }

const ScalarCheck& scalar_integer() { return kInteger; }
const ScalarCheck& scalar_integer_adx() { return kIntegerAdx; }
const ScalarCheck& scalar_string() { return kString; }
const ScalarCheck& scalar_bits_bsf_bsr() { return kBsfBsr; }
const ScalarCheck& scalar_bits_popcnt() { return kPopcnt; }
const ScalarCheck& scalar_bits_lzcnt() { return kLzcnt; }
const ScalarCheck& scalar_bits_bmi1() { return kBmi1; }
const ScalarCheck& scalar_bits_bmi2() { return kBmi2; }
const ScalarCheck* const* scalar_checks_begin() { return kAll; }
const ScalarCheck* const* scalar_checks_end() { return kAll + sizeof kAll / sizeof kAll[0]; }

Result run_scalar(const ScalarCheck& c, unsigned seed, uint64_t steps, const Fault* fault) {
  Result r;
  if (!c.descriptor->gate(platform::features()).empty() || seed >= kScalarSeeds) return r;
#ifndef KXSTRESS_INJECTION
  fault = nullptr; // what ships cannot corrupt a pass
#endif
  ScalarPass p{seed_word(c.seed_base, seed), steps, fault, {}};
  c.pass(p);
  for (unsigned i = 0; i < kCheckpoints; ++i) r.checkpoints[i] = p.checkpoints[i];
  r.digest = reduce(r.checkpoints.data(), kCheckpoints);
  r.ran = true;
  return r;
}

} // namespace kxstress::check
