// Everything the screening judges on this processor: the checked workloads
// against their pinned digests and the library's warm-up answers against
// theirs.
#pragma once
#include <vector>

#include "platform/workloads.h"
#include "run/judge.h"

namespace kxstress {

std::vector<Check> screening_checks(const std::vector<Workload>& supported);

} // namespace kxstress
