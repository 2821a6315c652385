// What the sources deliver: one reading of every counter and sensor at a
// moment, and the interface each source implements.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sysfs.h"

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
  bool online = true; // an offline CPU is listed but not read
};

// One temperature sensor's value, named as its driver labels it.
struct SensorValue {
  std::string name; // "Package id 0", "Core 4", "Tctl", "Tccd3"
  int package = -1;
  int cpu = -1; // a core's sensor: the core's first CPU; -1 for a package's or die's sensor
  double celsius = 0;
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
  std::map<int, double> package_temp_c;                         // hottest sensor of each package
  std::map<unsigned, double> clock_mhz;                         // effective clock since the previous reading
  std::map<int, double> package_watts;                          // since the previous reading
  std::vector<SensorValue> sensors;                             // every temperature read
};

class Reader {
public:
  virtual ~Reader() = default;
  const SourceStatus& status() const { return status_; }
  // Adds this source's values; `seconds` is the sample's time, for rates.
  virtual void read(Reading& r, double seconds) = 0;
  // What went wrong with a part of the source (one sensor, one CPU) while the
  // rest is read; each said once.
  const std::vector<std::string>& warnings() const { return warnings_; }

protected:
  void warn(const std::string& w) {
    for (const std::string& x : warnings_)
      if (x == w) return;
    warnings_.push_back(w);
  }
  SourceStatus status_;
  std::vector<std::string> warnings_;
};

// Every CPU the kernel lists, offline ones marked (they have no topology).
std::vector<CpuPlace> read_topology(const Root& root);

} // namespace kxstress::telemetry
