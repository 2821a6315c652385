// The catalogue: every check the tool knows, in the order `info` lists
// them, and the checks the screening judges on this processor.
#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "check/descriptor.h"
#include "check/outcome.h"
#include "platform/workloads.h"

namespace kxstress {
namespace check {

// The one list (check/catalogue.cpp).
const std::vector<const Descriptor*>& catalogue();

// The check called `name`, or null.
const Descriptor* find(std::string_view name);

} // namespace check

// Which catalogue checks to run and from which seed.
struct CheckSelection {
  std::vector<const check::Descriptor*> only; // empty: every supported check (and the warm-up answers)
  std::optional<unsigned> seed;               // every pass from this seed instead of the rotation
};

// Everything the screening judges on this processor: the supported
// catalogue checks against their pinned references (pass k on a CPU
// draws seed k % seeds) and the library's warm-up answers against theirs.
std::vector<Check> screening_checks(const std::vector<Workload>& supported, const CheckSelection& selection = {});

// Told the seed each catalogue pass draws, on the pass's thread, before it
// runs (the worker's journal); null for nobody.
extern void (*g_seed_drawn)(unsigned seed);

} // namespace kxstress
