#include "throttle.h"

namespace kxstress::telemetry {
namespace {

std::string dir_of(unsigned cpu) { return "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/thermal_throttle"; }

} // namespace

ThrottleReader::ThrottleReader(const Root& root, const std::vector<CpuPlace>& cpus) : root_(root) {
  status_.name = "thermal_throttle";
  for (const CpuPlace& p : cpus)
    if (root_.exists(dir_of(p.cpu) + "/core_throttle_count")) cpus_.push_back(p.cpu);
  if (cpus_.empty()) {
    status_.reason = absent_reason(root_, "thermal_throttle counters (Intel only)");
    return;
  }
  const Text probe = root_.read(dir_of(cpus_.front()) + "/core_throttle_count");
  if (!probe.ok()) {
    status_.reason = access_reason(root_, probe.access, "thermal_throttle counters");
    cpus_.clear();
    return;
  }
  status_.available = true;
  status_.reason = "core and package throttle counts of " + std::to_string(cpus_.size()) + " CPUs";
}

void ThrottleReader::read(Reading& r, double) {
  for (unsigned cpu : cpus_) {
    if (auto v = root_.read_u64(dir_of(cpu) + "/core_throttle_count")) r.core_throttle[cpu] = *v;
    if (auto v = root_.read_u64(dir_of(cpu) + "/package_throttle_count")) r.package_throttle[cpu] = *v;
  }
}

} // namespace kxstress::telemetry
