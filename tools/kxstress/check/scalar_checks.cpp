/*
 * Ties the integer, integer-adx, string and coherence checks to the code that runs them. For the
 * first three, a descriptor's pass looks up the matching ScalarCheck for its seed base, step count
 * and pass function, while run_scalar drives the same ScalarCheck at a length the caller picks and
 * adds the gate, the seed limit and the digest. Coherence has no ScalarCheck: its pass builds a
 * CoherenceGroup, runs the members and collects their checkpoints. Descriptors and ScalarChecks
 * refer to each other, which works because the descriptors reach theirs through functions called
 * at run time.
 */
#include "check/baseline.h"

// The descriptors of the general-purpose-register checks, their gates and
// sizes. The passes live in their instruction sets' files.
#include "check/scalar_checks.h"

#include <memory>

#include "check/coherence.h"
#include "check/digest.h"
#include "check/scalar_references.h"

namespace kxstress::check {
namespace {

// x86-64 itself: the baseline files are compiled for it, SSE2 included.
std::string gate_baseline(const platform::Features& f) { return platform::lacks(f.sse2, "SSE2"); }
// ADX is tested first, so a processor with neither extension is reported as lacking ADX.
// run_scalar takes an empty string as leave to run.
std::string gate_adx(const platform::Features& f) {
  if (!f.adx) return platform::lacks(false, "ADX");
  return platform::lacks(f.bmi2, "BMI2");
}

// Sizes: about 1.5, 0.8 and 1.2 ms a pass on one core of the development
// machine (Zen 3, 2026).
constexpr uint64_t kIntegerSteps = 400, kAdxSteps = 1200, kStringSteps = 16;

// The template argument takes the place of a context pointer, giving each check its own function
// with the plain pass signature. Neither gate nor seed range is tested here, and out receives
// checkpoints but no digest or ran flag.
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

// The size is the number of results in a whole pass: 400 steps of 56 results make 22400 per
// checkpoint. The references belong to this step count and to the seed base in kInteger, so
// changing either calls for new references.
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
// 1200 steps of 20 results make 24000 per checkpoint. The 0 means that no signature bit is set for
// this check.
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

// Row 0 of the references is the one for a group of one member, matching coherence_alone.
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

// Rows start at one member, so a group of 3 uses row 2. Zero members, or more than
// kCoherenceMaxMembers, gives null.
const Reference* coherence_references(unsigned members) {
  return members >= 1 && members <= kCoherenceMaxMembers ? kCoherenceReferences[members - 1] : nullptr;
}

// Seed numbers wrap here, so 17 gives the same start as 1; run_scalar refuses such a number
// instead.
uint64_t coherence_seed(unsigned k) { return seed_word(kCoherenceSeedBase, k % kScalarSeeds); }

void coherence_group_pass(unsigned seed, const Fault* fault, unsigned members,
                          void (*run_others)(CoherenceGroup&, unsigned members, void* context), Result& out,
                          void* context) {
  std::unique_ptr<CoherenceGroup> g(new CoherenceGroup);
  coherence_start(*g, coherence_seed(seed), members, kCoherenceIterations, fault);
  if (run_others != nullptr) {
    // The callback must not return before every member has finished: the checkpoints are collected
    // from the group right after it, and the group is freed when this function ends.
    run_others(*g, members, context); // starts members 1.., runs member 0 here, joins them
  } else {
    for (unsigned r = 0; r < g->members; ++r) coherence_member(*g, r);
  }
  coherence_finish(*g, out.checkpoints.data());
}

namespace {
// The low digits of the three seed bases are zero, so adding a seed number from 0 to 15 never
// carries into the digits that tell the checks apart.
const ScalarCheck kInteger{&integer_check, 0x1E7E6E5000000000ull, kIntegerSteps, kIntegerStepResults, &integer_pass};
const ScalarCheck kIntegerAdx{&integer_adx_check, 0xAD0C0A5500000000ull, kAdxSteps, kAdxStepResults, &integer_adx_pass};
const ScalarCheck kString{&string_check, 0x5791B6C0DE000000ull, kStringSteps, kStringStepResults, &string_pass};
const ScalarCheck* const kAll[] = {&kInteger, &kIntegerAdx, &kString};
} // namespace

uint64_t seed_word(uint64_t base, unsigned k) { return mix64(base + k); }

const ScalarCheck& scalar_integer() { return kInteger; }
const ScalarCheck& scalar_integer_adx() { return kIntegerAdx; }
const ScalarCheck& scalar_string() { return kString; }
const ScalarCheck* const* scalar_checks_begin() { return kAll; }
const ScalarCheck* const* scalar_checks_end() { return kAll + sizeof kAll / sizeof kAll[0]; }

Result run_scalar(const ScalarCheck& c, unsigned seed, uint64_t steps, const Fault* fault) {
  Result r;
  // The gate must come before the pass, which may use instructions this processor lacks. Seed 15
  // is the last accepted; a refused call returns the untouched Result.
  if (!c.descriptor->gate(platform::features()).empty() || seed >= kScalarSeeds) return r;
#ifndef KXSTRESS_INJECTION
  fault = nullptr; // what ships cannot corrupt a pass
#endif
  ScalarPass p{seed_word(c.seed_base, seed), steps, fault, {}};
  c.pass(p);
  for (unsigned i = 0; i < kCheckpoints; ++i) r.checkpoints[i] = p.checkpoints[i];
  // The digest is taken over the copied checkpoints, so it has to follow the loop.
  r.digest = reduce(r.checkpoints.data(), kCheckpoints);
  r.ran = true;
  return r;
}

} // namespace kxstress::check
