// What the sources deliver: one reading of every counter and sensor at a
// moment, and the interface each source implements.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "telemetry/sysfs.h"

namespace kxstress::telemetry {

struct SourceStatus {
  std::string name; // "interrupts", "edac", "thermal_throttle", "hwmon", "aperf_mperf", "cpufreq", "powercap"
  bool available = false;
  std::string reason; // why not, or what is read when available
};

// A logical CPU's place, as the kernel numbers it (coretemp's "Core N" is core_id).
struct CpuPlace {
  unsigned cpu = 0;
  int package = -1, core = -1;
};

struct EdacCounts {
  std::string controller; // "mc0"
  std::string dimm;       // "dimm3", "csrow1"; empty for the controller's own total
  std::string label;      // the board's name for the DIMM slot, when the driver gives one
  uint64_t ce = 0, ue = 0;
};

struct Reading {
  std::map<std::string, std::map<unsigned, uint64_t>> irq; // "MCE" -> CPU -> count since boot
  std::vector<EdacCounts> edac;
  std::map<unsigned, uint64_t> core_throttle, package_throttle; // per CPU, since boot
  std::map<unsigned, double> temp_c;                            // per CPU: its core's sensor, else its package's
  std::map<unsigned, std::string> temp_sensor;                  // which: "Core 4", "Package id 0", "Tctl"
  std::map<int, double> package_temp_c;                         // hottest sensor of each package
  std::map<unsigned, double> clock_mhz;                         // effective clock since the previous reading
  std::map<int, double> package_watts;                          // since the previous reading
};

class Reader {
public:
  virtual ~Reader() = default;
  const SourceStatus& status() const { return status_; }
  // Adds this source's values; `seconds` is the sample's time, for rates.
  virtual void read(Reading& r, double seconds) = 0;

protected:
  SourceStatus status_;
};

std::vector<CpuPlace> read_topology(const Root& root);

} // namespace kxstress::telemetry
