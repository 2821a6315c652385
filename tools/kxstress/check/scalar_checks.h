// The general-purpose-register checks as the catalogue sees them: name,
// unit, gate, seeds, size and pinned references of each, and one pass of
// any of them from a seed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "check/check.h"
#include "check/references.h"
#include "check/scalar_passes.h"

namespace kxstress::check {

constexpr unsigned kScalarSeeds = 16;

struct ScalarCheck {
  const char* name;
  const char* unit;
  std::string (*gate)();       // "" when this processor runs it, else why not
  uint64_t seed_base;          // seed k starts from seed_word(seed_base, k)
  uint64_t steps;              // steps per checkpoint of the shipped pass
  uint64_t step_results;       // results one step folds in
  void (*pass)(ScalarPass&);   // null for a check that is not a single-thread pass
  const Reference* references; // [kScalarSeeds], from the model
};

// The start of seed number k of a check.
uint64_t seed_word(uint64_t base, unsigned k);

const ScalarCheck& integer_check();
const ScalarCheck& integer_adx_check();
const ScalarCheck& string_check();
const std::vector<const ScalarCheck*>& scalar_checks();

// One pass of `c` from seed number `seed` (below kScalarSeeds) with `steps`
// steps per checkpoint; ran is false where the gate refuses.
Result run_scalar(const ScalarCheck& c, unsigned seed, uint64_t steps, const ScalarFault* fault = nullptr);
inline Result run_scalar(const ScalarCheck& c, unsigned seed, const ScalarFault* fault = nullptr) {
  return run_scalar(c, seed, c.steps, fault);
}

} // namespace kxstress::check
