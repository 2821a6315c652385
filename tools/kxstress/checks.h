// Everything the screening judges on this processor: the checked workloads
// against their pinned digests and the library's warm-up answers against
// theirs.
#pragma once
#include <vector>

#include "screening.h"
#include "workloads.h"

namespace kxstress {

std::vector<Check> screening_checks(const std::vector<Workload>& supported);

} // namespace kxstress
