// What the general-purpose-register checks (integer, bits, string; coherence
// its seeds) share:
// each one's size, seeds and pass as a ScalarCheck, so the tests and the
// bench can run a shorter pass than the shipped one, and the descriptor's
// pass over it. Each unit's check.cpp defines its ScalarChecks and their
// accessors below; the tool knows them only through their descriptors.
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

// One pass of `c` from seed number `seed` with `steps` steps per
// checkpoint; ran is false where the gate refuses.
Result run_scalar(const ScalarCheck& c, unsigned seed, uint64_t steps, const Fault* fault = nullptr);

namespace {

// x86-64 itself: the baseline files are compiled for it, SSE2 included.
inline std::string gate_baseline(const platform::Features& f) { return platform::lacks(f.sse2, "SSE2"); }

// A descriptor's pass: the shipped pass of the ScalarCheck kWhich() returns.
template <const ScalarCheck& (*kWhich)()> void descriptor_pass(unsigned seed, const Fault* fault, Result& out) {
  const ScalarCheck& c = kWhich();
  ScalarPass p{seed_word(c.seed_base, seed), c.steps, fault, {}};
  c.pass(p);
  for (unsigned i = 0; i < kCheckpoints; ++i) out.checkpoints[i] = p.checkpoints[i];
}

} // namespace

} // namespace kxstress::check
