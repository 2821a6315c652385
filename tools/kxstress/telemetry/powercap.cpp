#include "telemetry/powercap.h"

#include <cstdint>
#include <cstdlib>
#include <fmt/format.h>

namespace kxstress::telemetry {
namespace {

const std::string kBase = "sys/class/powercap";

} // namespace

std::optional<uint64_t> energy_delta_uj(uint64_t before, uint64_t after, uint64_t range) {
  if (range == 0 || before > range || after > range) return std::nullopt;
  if (after >= before) return after - before;
  const uint64_t wrapped = range - before + after;
  if (wrapped > range / 4) return std::nullopt;
  return wrapped;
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
    if (z.find(':') != z.rfind(':')) continue; // intel-rapl:0:1 is a subzone (core, uncore, dram): below
    const std::string dir = kBase + "/" + z;
    const Text name = root_.read(dir + "/name");
    const auto package = name.ok() ? package_of_zone(name.text) : std::nullopt;
    if (!package) continue;
    // The package's memory: its subzone named "dram" (Xeon servers; not AMD).
    for (const std::string& sub : root_.list(kBase, z + ":")) {
      const std::string sd = kBase + "/" + sub;
      const Text sub_name = root_.read(sd + "/name");
      const auto sub_range = root_.read_u64(sd + "/max_energy_range_uj");
      if (!sub_name.ok() || sub_name.text.substr(0, sub_name.text.find('\n')) != "dram" || !sub_range ||
          !root_.read(sd + "/energy_uj").ok())
        continue;
      Zone d{File(root_, sd + "/energy_uj"), *package, *sub_range, {}};
      d.dram = true;
      zones_.push_back(std::move(d));
    }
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
  if (!dies.empty()) {
    status_.available = true;
    status_.reason = "energy of " + std::to_string(dies.size()) + " packages";
    size_t dram = 0;
    for (const Zone& z : zones_) dram += z.dram;
    if (dram) status_.reason += " and " + std::to_string(dram) + " of their memory (dram)";
    return;
  }
  zones_.clear();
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
    if (z.last && dt > 0) {
      if (auto uj = energy_delta_uj(*z.last, *now, z.range)) {
        (z.dram ? r.dram_watts : r.package_watts)[z.package] += double(*uj) / 1e6 / dt;
      } else if (*now < *z.last && !z.warned) {
        // Not a wrap: counted on from the new value, the sample's power unknown.
        z.warned = true;
        warn(fmt::format("energy: {} went back from {} to {} uJ at {:.1f} s, far from its range of {} uJ: not a wrap, "
                         "that sample's power is dropped",
                         z.energy.path(), *z.last, *now, seconds, z.range));
      }
    }
    z.last = now;
  }
  last_seconds_ = seconds;
}

} // namespace kxstress::telemetry
