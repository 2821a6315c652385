#include "telemetry/powercap.h"

namespace kxstress::telemetry {
namespace {

const std::string kBase = "sys/class/powercap";

} // namespace

std::optional<uint64_t> energy_delta_uj(uint64_t before, uint64_t after, uint64_t range) {
  if (range == 0 || before > range || after > range) return std::nullopt;
  return after >= before ? after - before : range - before + after;
}

PowercapReader::PowercapReader(const Root& root) : root_(root) {
  status_.name = "powercap";
  Access first = Access::Missing;
  for (const std::string& z : root_.list(kBase, "intel-rapl:")) {
    if (z.find(':') != z.rfind(':')) continue; // intel-rapl:0:1 is a subzone (core, uncore, dram)
    const std::string dir = kBase + "/" + z;
    const Text name = root_.read(dir + "/name");
    if (!name.ok() || name.text.rfind("package-", 0) != 0) continue;
    const Text energy = root_.read(dir + "/energy_uj");
    const auto range = root_.read_u64(dir + "/max_energy_range_uj");
    if (!energy.ok() || !range) {
      if (first == Access::Missing) first = energy.ok() ? Access::Other : energy.access;
      continue;
    }
    zones_.push_back(
        Zone{dir, int(trailing_number(name.text.substr(0, name.text.find('\n'))).value_or(0)), *range, {}});
  }
  if (zones_.empty()) {
    status_.reason = access_reason(root_, first, "powercap package energy");
    return;
  }
  status_.available = true;
  status_.reason = "energy of " + std::to_string(zones_.size()) + " packages";
}

// Power over less than this is mostly the jitter of the readings (the last
// sample of a run may come right after the one before): wait for more.
constexpr double kMinSeconds = 0.25;

void PowercapReader::read(Reading& r, double seconds) {
  const double dt = seconds - last_seconds_;
  if (dt < kMinSeconds && !zones_.empty() && zones_.front().last) return;
  for (Zone& z : zones_) {
    const auto now = root_.read_u64(z.dir + "/energy_uj", Keep::Open);
    if (!now) continue;
    if (z.last && dt > 0)
      if (auto uj = energy_delta_uj(*z.last, *now, z.range)) r.package_watts[z.package] = double(*uj) / 1e6 / dt;
    z.last = now;
  }
  last_seconds_ = seconds;
}

} // namespace kxstress::telemetry
