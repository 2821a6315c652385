#include "telemetry/powercap.h"

#include <cstdint>
#include <cstdlib>

namespace kxstress::telemetry {
namespace {

const std::string kBase = "sys/class/powercap";

} // namespace

std::optional<uint64_t> energy_delta_uj(uint64_t before, uint64_t after, uint64_t range) {
  if (range == 0 || before > range || after > range) return std::nullopt;
  return after >= before ? after - before : range - before + after;
}

// "package-1-die-0" (a multi-die processor's zone) -> 1.
std::optional<int> package_of_zone(const std::string& name) {
  if (name.rfind("package-", 0) != 0) return std::nullopt;
  const char* p = name.c_str() + 8;
  char* end = nullptr;
  const unsigned long v = std::strtoul(p, &end, 10);
  if (end == p || (*end != '\0' && *end != '\n' && *end != '-')) return std::nullopt;
  return int(v);
}

PowercapReader::PowercapReader(const Root& root) : root_(root) {
  status_.name = "energy";
  status_.method = "powercap";
  Text first;                   // the first zone's failed read says why
  std::map<int, unsigned> dies; // zones per package
  for (const std::string& z : root_.list(kBase, "intel-rapl:")) {
    if (z.find(':') != z.rfind(':')) continue; // intel-rapl:0:1 is a subzone (core, uncore, dram)
    const std::string dir = kBase + "/" + z;
    const Text name = root_.read(dir + "/name");
    const auto package = name.ok() ? package_of_zone(name.text) : std::nullopt;
    if (!package) continue;
    const Text energy = root_.read(dir + "/energy_uj");
    const auto range = root_.read_u64(dir + "/max_energy_range_uj");
    if (!energy.ok() || !range) {
      if (first.access == Access::Missing) first = energy.ok() ? Text{Access::Other, "", ""} : energy;
      continue;
    }
    // A package of several dies has a zone per die: their power adds up.
    ++dies[*package];
    zones_.push_back(Zone{File(root_, dir + "/energy_uj"), *package, *range, {}});
  }
  if (!zones_.empty()) {
    status_.available = true;
    status_.reason = "energy of " + std::to_string(dies.size()) + " packages";
    return;
  }
  // No RAPL zones: the amd_energy driver's per-socket counters (Esocket0..),
  // 64-bit microjoules that do not wrap in practice.
  for (const std::string& h : root_.list("sys/class/hwmon", "hwmon")) {
    const std::string dir = "sys/class/hwmon/" + h;
    const Text driver = root_.read(dir + "/name");
    if (!driver.ok() || driver.text.rfind("amd_energy", 0) != 0) continue;
    for (const std::string& f : root_.list(dir, "energy")) {
      if (f.size() < 7 || f.compare(f.size() - 6, 6, "_label") != 0) continue;
      const Text label = root_.read(dir + "/" + f);
      if (!label.ok() || label.text.rfind("Esocket", 0) != 0) continue;
      const auto socket = trailing_number(label.text.substr(0, label.text.find('\n')));
      const std::string input = dir + "/" + f.substr(0, f.size() - 6) + "_input";
      const Text energy = root_.read(input);
      if (!socket || !energy.ok()) {
        if (first.access == Access::Missing) first = energy.ok() ? Text{Access::Other, "", ""} : energy;
        continue;
      }
      zones_.push_back(Zone{File(root_, input), int(*socket), UINT64_MAX, {}});
    }
  }
  if (zones_.empty()) {
    status_.reason = access_reason(root_, first, "powercap package energy");
    return;
  }
  status_.available = true;
  status_.reason = "amd_energy Esocket energy of " + std::to_string(zones_.size()) + " packages";
}

// Power over less than this is mostly the jitter of the readings (the last
// sample of a run may come right after the one before): wait for more.
constexpr double kMinSeconds = 0.25;

void PowercapReader::read(Reading& r, double seconds) {
  const double dt = seconds - last_seconds_;
  if (dt < kMinSeconds && !zones_.empty() && zones_.front().last) return;
  for (Zone& z : zones_) {
    const auto now = root_.read_u64(z.energy);
    if (!now) continue;
    if (z.last && dt > 0)
      if (auto uj = energy_delta_uj(*z.last, *now, z.range)) r.package_watts[z.package] += double(*uj) / 1e6 / dt;
    z.last = now;
  }
  last_seconds_ = seconds;
}

} // namespace kxstress::telemetry
