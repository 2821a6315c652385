#include "telemetry/throttle.h"

#include <map>

namespace kxstress::telemetry {
namespace {

std::string dir_of(unsigned cpu) { return "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/thermal_throttle"; }

} // namespace

ThrottleReader::ThrottleReader(const Root& root, const std::vector<CpuPlace>& cpus) : root_(root) {
  status_.name = "thermal_throttle";
  std::map<std::pair<int, int>, size_t> core_of;
  std::map<int, size_t> package_of;
  for (const CpuPlace& p : cpus) {
    const std::string dir = dir_of(p.cpu);
    if (!root_.exists(dir + "/core_throttle_count")) continue;
    // Unknown topology (-1): every CPU stands alone.
    const std::pair<int, int> core{p.package, p.core < 0 ? -1 - int(p.cpu) : p.core};
    auto [c, new_core] = core_of.try_emplace(core, cores_.size());
    if (new_core) cores_.push_back(Shared{dir + "/core_throttle_count", {}});
    cores_[c->second].cpus.push_back(p.cpu);
    if (!root_.exists(dir + "/package_throttle_count")) continue;
    auto [k, new_package] = package_of.try_emplace(p.package < 0 ? -1 - int(p.cpu) : p.package, packages_.size());
    if (new_package) packages_.push_back(Shared{dir + "/package_throttle_count", {}});
    packages_[k->second].cpus.push_back(p.cpu);
  }
  if (cores_.empty()) {
    status_.reason = absent_reason(root_, "throttle counters (Intel)");
    return;
  }
  const Text probe = root_.read(cores_.front().path);
  if (!probe.ok()) {
    status_.reason = access_reason(root_, probe.access, "thermal_throttle counters");
    cores_.clear();
    packages_.clear();
    return;
  }
  size_t n = 0;
  for (const Shared& s : cores_) n += s.cpus.size();
  status_.available = true;
  status_.reason = "core and package throttle counts of " + std::to_string(n) + " CPUs";
}

void ThrottleReader::read(Reading& r, double) {
  for (const Shared& s : cores_)
    if (auto v = root_.read_u64(s.path, Keep::Open))
      for (unsigned cpu : s.cpus) r.core_throttle[cpu] = *v;
  for (const Shared& s : packages_)
    if (auto v = root_.read_u64(s.path, Keep::Open))
      for (unsigned cpu : s.cpus) r.package_throttle[cpu] = *v;
}

} // namespace kxstress::telemetry
