// The checks the screening judges on this processor: the supported
// catalogue checks against their pinned references (pass k on a CPU draws
// seed k % seeds) and the library's warm-up answers against theirs.
#pragma once
#include <optional>
#include <vector>

#include "check/catalogue.h"
#include "check/outcome.h"
#include "platform/workloads.h"

namespace kxstress {

// Which catalogue checks to run and from which seed.
struct CheckSelection {
  std::vector<const check::Descriptor*> only; // empty: every supported check (and the warm-up answers)
  std::optional<unsigned> seed;               // every pass from this seed instead of the rotation
};

std::vector<Check> screening_checks(const std::vector<Workload>& supported, const CheckSelection& selection = {});

} // namespace kxstress
