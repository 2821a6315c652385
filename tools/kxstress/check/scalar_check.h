// The general-purpose-register checks (integer, integer-adx, string) as the
// tests and the bench reach them: each one's size, seeds and pass, so a
// shorter pass than the shipped one can be run. The tool knows them only
// through their descriptors (integer_check, integer_adx_check, string_check).
#pragma once
#include <cstdint>

#include "check/descriptor.h"
#include "check/scalar_pass.h"

namespace kxstress::check {

constexpr unsigned kScalarSeeds = 16;

struct ScalarCheck {
  const Descriptor* descriptor;
  uint64_t seed_base;    // seed k starts from seed_word(seed_base, k)
  uint64_t steps;        // steps per checkpoint of the shipped pass
  uint64_t step_results; // results one step folds in
  void (*pass)(ScalarPass&);
};

// The start of seed number k of a check.
uint64_t seed_word(uint64_t base, unsigned k);

const ScalarCheck& scalar_integer();
const ScalarCheck& scalar_integer_adx();
const ScalarCheck& scalar_string();
const ScalarCheck& scalar_bits_bsf_bsr();
const ScalarCheck& scalar_bits_popcnt();
const ScalarCheck& scalar_bits_lzcnt();
const ScalarCheck& scalar_bits_bmi1();
const ScalarCheck& scalar_bits_bmi2();
const ScalarCheck* const* scalar_checks_begin();
const ScalarCheck* const* scalar_checks_end();

// The coherence check: the start of its seed k, the references of a group
// of `members` (1 to kCoherenceMaxMembers; null beyond), and one pass of a
// group. run_others, when given, must start members 1 .. members-1 of the
// group on their own threads (pinned to their CPUs), run member 0 on the
// calling thread and join the others; without it the members run one after
// another here. `fault` is ignored in what ships.
constexpr uint64_t kCoherenceSeedBase = 0xC0E7E4E5CE000000ull;
struct CoherenceGroup;
uint64_t coherence_seed(unsigned k);
const Reference* coherence_references(unsigned members);
void coherence_group_pass(unsigned seed, const Fault* fault, unsigned members,
                          void (*run_others)(CoherenceGroup&, unsigned members, void* context), Result& out,
                          void* context = nullptr);

// One pass of `c` from seed number `seed` with `steps` steps per
// checkpoint; ran is false where the gate refuses.
Result run_scalar(const ScalarCheck& c, unsigned seed, uint64_t steps, const Fault* fault = nullptr);

} // namespace kxstress::check
