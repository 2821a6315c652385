// The kernel's CPU numbering from sysfs: sensors name cores by core_id, which
// need not match hwloc's logical numbering.
#include <algorithm>

#include "telemetry/reading.h"

namespace kxstress::telemetry {

std::vector<CpuPlace> read_topology(const Root& root) {
  std::vector<CpuPlace> cpus;
  const std::string base = "sys/devices/system/cpu";
  const Text online_list = root.read(base + "/online");
  const auto online = online_list.ok() ? parse_cpu_list(online_list.text) : std::nullopt;
  for (const std::string& name : root.list(base, "cpu")) {
    const auto n = trailing_number(name);
    if (!n || name != "cpu" + std::to_string(*n)) continue; // cpufreq, cpuidle
    CpuPlace p;
    p.cpu = *n;
    if (online)
      p.online = std::find(online->begin(), online->end(), *n) != online->end();
    else if (auto v = root.read_u64(base + "/" + name + "/online"))
      p.online = *v != 0;
    if (auto v = root.read_i64(base + "/" + name + "/topology/physical_package_id")) p.package = int(*v);
    if (auto v = root.read_i64(base + "/" + name + "/topology/core_id")) p.core = int(*v);
    cpus.push_back(p);
  }
  return cpus;
}

} // namespace kxstress::telemetry
