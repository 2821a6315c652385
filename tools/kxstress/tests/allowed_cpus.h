// The CPUs a test may pin to: this process's affinity (a cpuset such as 4-7
// under taskset or a container) within the machine's online CPUs.
#pragma once
#ifndef _WIN32
#  include <sched.h>
#endif
#include <vector>

#include "platform/machine.h"

namespace kxstress {

inline std::vector<unsigned> allowed_test_cpus(const Machine& m) {
  std::vector<unsigned> out;
#ifndef _WIN32
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (const Cpu& c : m.cpus)
    if (c.index < CPU_SETSIZE && CPU_ISSET(c.index, &set)) out.push_back(c.index);
#else
  for (const Cpu& c : m.cpus) out.push_back(c.index);
#endif
  return out;
}

} // namespace kxstress
