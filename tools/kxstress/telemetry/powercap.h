// Package energy from powercap (RAPL zones intel-rapl:N, on AMD too, and the
// memory's from their "dram" subzone intel-rapl:N:M where it has one), else
// from the amd_energy hwmon driver (Esocket N):
// energy_uj, which wraps at max_energy_range_uj. Since Linux 5.10 only root
// may read it, so elsewhere the source is unavailable: permission.
#pragma once
#include <optional>

#include "telemetry/reading.h"

namespace kxstress::telemetry {

// Microjoules used between two readings of a counter that wraps to 0 after
// reaching `range`; nothing when a reading lies outside the range, or when
// the counter went back from far below its range: a wrap takes the counter
// from near the top to near 0 (the wrapped distance at most a quarter of
// the range), anything else is a counter reset or a bad reading.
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
    bool dram = false;   // the package's memory (RAPL's dram subzone), not the package
    bool warned = false; // a counter that went back is said once
  };
  Root root_;
  std::vector<Zone> zones_;
  double last_seconds_ = 0;
};

} // namespace kxstress::telemetry
