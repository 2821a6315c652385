// What the sources deliver: one reading of every counter and sensor at a
// moment, and the interface each source implements.
#pragma once
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "telemetry/sysfs.h"

namespace kxstress::telemetry {

// The six sources, named by what they measure, the same on every platform:
// "machine_checks", "memory_errors", "thermal_throttle", "temperatures",
// "clock" and "energy". How a source is read is its method.
struct SourceStatus {
  std::string name;
  std::string method; // "proc_interrupts", "edac", "thermal_throttle", "hwmon", "aperf_mperf", "cpufreq",
                      // "powercap", "CallNtPowerInformation"; "" where none applies
  bool available = false;
  std::string reason; // why not, or what is read when available
};

// The name a source had before the sources were named by what they measure
// (reports of kxstress 1.x before it); read for one version, then dropped.
std::string source_name(const std::string& former);

// A logical CPU's place, as the kernel numbers it (coretemp's "Core N" is core_id).
struct CpuPlace {
  unsigned cpu = 0;
  int package = -1, core = -1;
  bool online = true; // an offline CPU is listed but not read
  bool gone = false;  // online at the start, went offline during the run
};

// One temperature sensor's value, named as its driver labels it.
struct SensorValue {
  std::string name; // "Package id 0", "Core 4", "Tctl", "Tccd3"
  int package = -1;
  int cpu = -1; // a core's sensor: the core's first CPU; -1 for a package's or die's sensor
  double celsius = 0;
  // A CCD's sensor (k10temp Tccd) tied to the CPUs of its L3: those CPUs;
  // null where the CPUs are its whole package's or die's.
  std::shared_ptr<const std::vector<unsigned>> cpus;
};

struct EdacCounts {
  std::string controller; // "mc0"
  std::string dimm;       // "dimm3", "csrow1"; empty for the controller's own total
  std::string label;      // the board's name for the DIMM slot, when the driver gives one
  uint64_t ce = 0, ue = 0;
};

// Sources that cost much on a large machine read part of it each sample:
// at most this many per-CPU (or per-core) files or counters a sample, in turn,
// each part keeping its last value in between.
inline constexpr size_t kPerSampleReads = 128;
// Core temperature sensors, which move slowly and which coretemp itself
// refreshes at most once a second, take fewer turns a sample.
inline constexpr size_t kPerSampleCoreSensors = 64;

// Values per CPU, kept sorted by CPU in one vector: the readers add them in
// CPU order, which a map would spend an allocation on each.
template <class V> class CpuMap {
public:
  using value_type = std::pair<unsigned, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;
  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  const_iterator find(unsigned cpu) const {
    const auto it = lower(cpu);
    return it != v_.end() && it->first == cpu ? const_iterator(it) : v_.end();
  }
  size_t count(unsigned cpu) const { return find(cpu) != end() ? 1 : 0; }
  const V& at(unsigned cpu) const {
    const auto it = find(cpu);
    if (it == end()) throw std::out_of_range("no such CPU");
    return it->second;
  }
  V& operator[](unsigned cpu) {
    if (v_.empty() || v_.back().first < cpu) return v_.emplace_back(cpu, V{}).second;
    auto it = lower(cpu);
    if (it == v_.end() || it->first != cpu) it = v_.insert(it, value_type(cpu, V{}));
    return it->second;
  }
  void reserve(size_t n) { v_.reserve(n); }
  // Takes values in any order (one per CPU).
  void assign(std::vector<value_type> v) {
    std::sort(v.begin(), v.end(), [](const value_type& a, const value_type& b) { return a.first < b.first; });
    v_ = std::move(v);
  }
  bool operator==(const CpuMap& o) const { return v_ == o.v_; }
  bool operator==(const std::map<unsigned, V>& m) const {
    return v_.size() == m.size() && std::equal(v_.begin(), v_.end(), m.begin(), [](const value_type& a, const auto& b) {
             return a.first == b.first && a.second == b.second;
           });
  }

private:
  typename std::vector<value_type>::const_iterator lower(unsigned cpu) const {
    return std::lower_bound(v_.begin(), v_.end(), cpu, [](const value_type& e, unsigned c) { return e.first < c; });
  }
  typename std::vector<value_type>::iterator lower(unsigned cpu) {
    return std::lower_bound(v_.begin(), v_.end(), cpu, [](const value_type& e, unsigned c) { return e.first < c; });
  }
  std::vector<value_type> v_;
};

// The lines of /proc/interrupts kept: "MCE" -> CPU -> count since boot.
using IrqLines = std::map<std::string, CpuMap<uint64_t>>;

struct Reading {
  bool final = false; // the last reading of a run: every source reads everything
  // "MCE" -> CPU -> count since boot; shared between the readings that did
  // not read the file again.
  std::shared_ptr<const IrqLines> irq;
  // One line of irq; empty when it was not read.
  const CpuMap<uint64_t>& irq_line(const char* name) const {
    static const CpuMap<uint64_t> none;
    if (!irq) return none;
    const auto it = irq->find(name);
    return it == irq->end() ? none : it->second;
  }
  std::vector<EdacCounts> edac;
  CpuMap<uint64_t> core_throttle, package_throttle; // per CPU, since boot
  CpuMap<double> temp_c;                            // per CPU: its core's sensor, else its package's
  std::map<int, double> package_temp_c;             // hottest sensor of each package
  CpuMap<double> clock_mhz;                         // effective clock since the previous reading
  std::map<int, double> package_watts;              // since the previous reading
  std::map<int, double> dram_watts;                 // the package's memory (RAPL dram), likewise
  std::vector<SensorValue> sensors;                 // every temperature read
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

  friend std::vector<std::unique_ptr<Reader>> open_sources(const Root&, const std::vector<CpuPlace>&);
};

// Every CPU the kernel lists, offline ones marked (they have no topology).
std::vector<CpuPlace> read_topology(const Root& root);

} // namespace kxstress::telemetry
