// CPU lists as an operator writes them: ranges for taskset and cpusets, and
// Slurm's abstract CPU ids (package by package, core by core, thread by
// thread), which CpuSpecList and the like take instead of the kernel's numbers.
#pragma once
#include <string>
#include <vector>

#include "platform/machine.h"

namespace kxstress {

// "0-3,8,10-11": sorted, duplicates dropped; "" for none.
std::string cpu_ranges(std::vector<unsigned> cpus);

// Each CPU's position when the machine's CPUs are ordered by package, core
// and hardware thread, sorted; a CPU the machine does not list is left out.
std::vector<unsigned> slurm_abstract_ids(const Machine& m, const std::vector<unsigned>& cpus);

} // namespace kxstress
