// Package energy from powercap (RAPL zones intel-rapl:N, on AMD too), else
// from the amd_energy hwmon driver (Esocket N):
// energy_uj, which wraps at max_energy_range_uj. Since Linux 5.10 only root
// may read it, so elsewhere the source is unavailable: permission.
#pragma once
#include <optional>

#include "telemetry/reading.h"

namespace kxstress::telemetry {

// Microjoules used between two readings of a counter that wraps to 0 after
// reaching `range`; nothing when a reading lies outside the range.
std::optional<uint64_t> energy_delta_uj(uint64_t before, uint64_t after, uint64_t range);

// The package a RAPL zone's name gives: "package-1" and "package-1-die-0" -> 1.
std::optional<int> package_of_zone(const std::string& name);

class PowercapReader : public Reader {
public:
  explicit PowercapReader(const Root& root);
  void read(Reading& r, double seconds) override;

private:
  struct Zone {
    File energy;
    int package = -1;
    uint64_t range = 0;
    std::optional<uint64_t> last;
  };
  Root root_;
  std::vector<Zone> zones_;
  double last_seconds_ = 0;
};

} // namespace kxstress::telemetry
