// The kernel's CPU numbering from sysfs: sensors name cores by core_id, which
// need not match hwloc's logical numbering.
#include "telemetry/reading.h"

namespace kxstress::telemetry {

std::vector<CpuPlace> read_topology(const Root& root) {
  std::vector<CpuPlace> cpus;
  const std::string base = "sys/devices/system/cpu";
  for (const std::string& name : root.list(base, "cpu")) {
    const auto n = trailing_number(name);
    if (!n || name != "cpu" + std::to_string(*n)) continue; // cpufreq, cpuidle
    CpuPlace p;
    p.cpu = *n;
    if (auto v = root.read_i64(base + "/" + name + "/topology/physical_package_id")) p.package = int(*v);
    if (auto v = root.read_i64(base + "/" + name + "/topology/core_id")) p.core = int(*v);
    cpus.push_back(p);
  }
  return cpus;
}

} // namespace kxstress::telemetry
