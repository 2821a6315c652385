/*
 * Passes the supported workloads to warmup_checks and returns its list unchanged.
 */
#include "checks.h"

#include "warmup_checks.h"

namespace kxstress {

std::vector<Check> screening_checks(const std::vector<Workload>& supported) { return warmup_checks(supported); }

} // namespace kxstress
