// The machine's own view of a run: every source's readings over time, the
// per-CPU totals, and the hardware errors reported since the first reading.
#pragma once
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "telemetry/counter.h"
#include "telemetry/reading.h"

namespace kxstress::telemetry {

struct HardwareError {
  // "mce", "dfr", "thr" (corrected machine-check errors, signalled by the
  // threshold interrupt), "edac_ce", "edac_ue"
  std::string kind;
  std::optional<unsigned> cpu; // none: not attributed to a CPU (a broadcast machine check, EDAC)
  bool broadcast = false;      // one machine check raised on every CPU at once
  std::string controller;      // "mc0" for EDAC, else empty
  std::string dimm, label;     // the DIMM (empty: not attributed to one) and its slot name
  uint64_t count = 0;
};

// A package's power over the run, from the energy counters' samples.
struct PackagePower {
  int package = -1;
  double mean_watts = 0, max_watts = 0; // the mean weighs each sample by its interval
  double seconds = 0;                   // the time the counters covered
  // The package's memory (RAPL's dram domain), where it has one.
  std::optional<double> dram_mean_watts, dram_max_watts;
};

// A package's hottest reading over the run, of the sensors that stand for the
// package (coretemp's Package id, k10temp's Tctl; else its hottest sensor).
struct PackageTemperature {
  int package = -1;
  double max_temp_c = 0;
};

struct CpuTotals {
  unsigned cpu = 0;
  int package = -1, core = -1;
  bool online = true; // offline CPUs are not monitored: their values are absent, not clean
  // A CPU that went away during the run: when it was found gone. Its counts
  // up to then are kept; nothing is known of it after.
  std::optional<double> offline_at;
  std::optional<double> max_temp_c, min_clock_mhz, median_clock_mhz;
  uint64_t throttle_events = 0, mce = 0, dfr = 0, thermal_interrupts = 0, threshold_interrupts = 0;
};

// One point of the time series; the vectors follow cpus() (NaN: no value).
struct Sample {
  double seconds = 0;
  std::vector<float> temp_c, clock_mhz;
  std::map<int, double> package_temp_c, package_watts, dram_watts;
  std::optional<SensorValue> hottest;      // the hottest sensor, by its driver's name
  uint64_t mce = 0, dfr = 0, throttle = 0; // new since the previous sample
  uint64_t broadcast_mce = 0;              // of mce: raised on every CPU at once, each counted once
};

// Throttling counted by one shared counter: a core's (its CPUs) or a package's.
struct ThrottleGroup {
  bool package = false;
  int package_id = -1, core = -1;
  std::vector<unsigned> cpus;
  uint64_t events = 0;
};

// A series kept to a bounded length over any run: every value until it is
// full, then every second one of those and every second new one, and so on,
// so that what is kept stays evenly spaced over the whole run.
template <class T> class Thinned {
public:
  explicit Thinned(size_t cap) : cap_(cap < 2 ? 2 : cap) {}
  void push(T v) {
    if (seen_++ % stride_ != 0) return;
    if (kept_.size() == cap_) {
      size_t j = 0;
      for (size_t i = 0; i < kept_.size(); i += 2) kept_[j++] = std::move(kept_[i]);
      kept_.resize(j);
      stride_ *= 2;
      if ((seen_ - 1) % stride_ != 0) return;
    }
    kept_.push_back(std::move(v));
  }
  const std::vector<T>& kept() const { return kept_; }
  uint64_t seen() const { return seen_; }

private:
  size_t cap_;
  uint64_t seen_ = 0, stride_ = 1;
  std::vector<T> kept_;
};

// What the status line shows.
struct Live {
  std::optional<unsigned> hottest_cpu; // when the hottest sensor is a core's
  std::optional<double> hottest_c;     // the hottest sensor of the last sample
  std::string hottest_sensor;          // its name: "Core 4", "Tctl"
  int hottest_package = -1;
  std::optional<double> min_clock_mhz, median_clock_mhz;
  uint64_t throttle = 0, mce = 0, dfr = 0; // since the run started
  unsigned samples = 0;
  // Per CPU, of the last sample: its clock, and its core's temperature where
  // the driver has core sensors; a CPU without a value is absent.
  std::map<unsigned, double> clock_mhz, temp_c;
};

class Telemetry {
public:
  // `fallback_cpus` serve where sysfs has no topology (Windows).
  Telemetry(const Root& root, const std::vector<unsigned>& fallback_cpus);
  ~Telemetry();

  const std::vector<SourceStatus>& sources() const { return sources_; }
  bool has(const std::string& source) const; // by name: "machine_checks", "temperatures", ...
  const std::vector<CpuPlace>& cpus() const { return cpus_; }

  // Reads every available source; the first reading is the baseline. The
  // final one (the end of the run) reads every part of every source.
  void sample(double seconds, bool final = false);
  // Called with every sample as it is taken (a series file writes each one;
  // the report keeps a thinned series).
  void on_sample(std::function<void(const Telemetry&, const Sample&)> f) { observer_ = std::move(f); }
  // The first reading (never changed once taken) and the latest one (in an
  // observer, the reading of the sample it is called with).
  const std::optional<Reading>& baseline() const { return baseline_; }
  const Reading& last() const { return last_; }

  // The samples the report keeps: at most kMaxSamples, evenly spaced over the run.
  static constexpr size_t kMaxSamples = 600;
  const std::vector<Sample>& samples() const { return samples_.kept(); }
  uint64_t samples_taken() const { return samples_.seen(); }
  // "aperf_mperf" (measured), "cpufreq" (requested by the governor), "windows", or "".
  const std::string& clock_source() const { return clock_source_; }
  std::vector<CpuTotals> totals() const;
  std::vector<ThrottleGroup> throttling() const;                // the counters that moved since the baseline
  std::vector<HardwareError> hardware_errors() const;           // since the baseline
  std::vector<PackagePower> package_power() const;              // empty where no energy counter is read
  std::vector<PackageTemperature> package_temperatures() const; // empty without sensors
  // Every EDAC controller and DIMM with the errors it counted since the
  // baseline, 0 included (a DIMM without errors is healthy, not unknown).
  std::vector<EdacCounts> memory_errors() const;
  // Problems with parts of sources (a sensor skipped, a CPU not counted), each once.
  const std::vector<std::string>& warnings() const { return warnings_; }
  Live live() const;
  // The hottest sensor of the last reading: the CPU (-1 for a package's or a
  // die's sensor), its package, its name and its temperature.
  struct Hottest {
    int cpu = -1, package = -1;
    double celsius = 0;
    std::string sensor;
  };
  std::optional<Hottest> hottest_now() const;

private:
  uint64_t throttle_delta(const Reading& before, const Reading& after, double seconds);
  // How much each CPU's count of an interrupts line grew, in the order of cpus_.
  std::vector<uint64_t> growth(const Reading& before, const Reading& after, const char* name, double seconds);
  // CPUs online so far whose interrupt columns are gone: offline from now on.
  void find_gone(const Reading& r, double seconds);
  void count_edac(const Reading& before, const Reading& after, double seconds);
  // Says once per counter that it was reset.
  void reset_seen(const std::string& counter, uint64_t before, uint64_t after, double seconds);
  void collect_warnings();

  Root root_;
  std::vector<CpuPlace> cpus_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<SourceStatus> sources_;
  std::optional<Reading> baseline_;
  Reading last_;
  Thinned<Sample> samples_{kMaxSamples};
  std::function<void(const Telemetry&, const Sample&)> observer_;
  std::string clock_source_;
  std::vector<float> last_clock_mhz_; // of the last sample, for the status line
  std::vector<std::string> warnings_;
  // Per CPU, in the order of cpus_: the clocks for the median (thinned like
  // the samples), the lowest clock and the highest temperature seen (NaN:
  // none yet), and the machine checks of that CPU alone.
  // Every count is added up sample by sample, so that a counter reset or a
  // CPU gone before the end loses nothing counted before.
  struct PerCpu {
    Thinned<float> clocks{kMaxSamples * 4};
    float min_clock = NAN;
    double max_temp = NAN;
    double offline_at = NAN;
    uint64_t mce = 0, dfr = 0, thr = 0, trm = 0, core_throttle = 0, package_throttle = 0;
  };
  std::vector<PerCpu> per_cpu_;
  // One CPU of each core and of each package, whose counter stands for all.
  std::vector<unsigned> core_leaders_, package_leaders_;
  uint64_t broadcast_mce_ = 0; // machine checks raised on every CPU at once
  struct Energy {
    double joules = 0, seconds = 0, max_watts = 0;
  };
  std::map<int, Energy> energy_, dram_energy_; // per package
  std::map<int, double> package_max_temp_;
  std::map<std::pair<std::string, std::string>, EdacCounts> edac_; // (controller, dimm): errors since the baseline
  std::vector<std::string> reset_counters_;                        // the counters already said to be reset
  double last_seconds_ = 0;                                        // of the previous sample
  struct {
    uint64_t throttle = 0, mce = 0, dfr = 0;
  } events_;
};

// How much a CPU's counter of `bits` moved (step()); 0 when it is missing
// from either reading.
template <class M> uint64_t delta(const M& before, const M& after, unsigned cpu, unsigned bits) {
  const auto b = before.find(cpu), a = after.find(cpu);
  return b == before.end() || a == after.end() ? 0 : step(b->second, a->second, bits).events;
}

// Median of a non-empty list (the mean of the middle two for an even count).
double median(std::vector<float> v);

} // namespace kxstress::telemetry
