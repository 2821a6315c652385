#include "check/baseline.h"

// The general-purpose-register checks' shared runner: the seed words, the
// list of every ScalarCheck for the tests and the bench, and one pass of any
// of them at another length. Their descriptors are their units' check.cpp.
#include "check/scalar_check.h"

#include "check/digest.h"

namespace kxstress::check {
namespace {
const ScalarCheck* const kAll[] = {&scalar_integer(),      &scalar_integer_adx(), &scalar_string(),
                                   &scalar_bits_bsf_bsr(), &scalar_bits_popcnt(), &scalar_bits_lzcnt(),
                                   &scalar_bits_bmi1(),    &scalar_bits_bmi2()};
} // namespace

uint64_t seed_word(uint64_t base, unsigned k) { return mix64(base + k); }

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
