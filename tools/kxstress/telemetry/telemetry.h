// The machine's own view of a run: every source's readings over time, the
// per-CPU totals, and the hardware errors reported since the first reading.
#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "telemetry/reading.h"

namespace kxstress::telemetry {

struct HardwareError {
  std::string kind; // "mce", "dfr", "edac_ce", "edac_ue"
  std::optional<unsigned> cpu;
  std::string controller;  // "mc0" for EDAC, else empty
  std::string dimm, label; // the DIMM (empty: not attributed to one) and its slot name
  uint64_t count = 0;
};

struct CpuTotals {
  unsigned cpu = 0;
  int package = -1, core = -1;
  std::optional<double> max_temp_c, min_clock_mhz, median_clock_mhz;
  uint64_t throttle_events = 0, mce = 0, dfr = 0, thermal_interrupts = 0, threshold_interrupts = 0;
};

// One point of the time series; the vectors follow cpus() (NaN: no value).
struct Sample {
  double seconds = 0;
  std::vector<float> temp_c, clock_mhz;
  std::map<int, double> package_temp_c, package_watts;
  uint64_t mce = 0, dfr = 0, throttle = 0; // new since the previous sample
};

// What the status line shows.
struct Live {
  std::optional<unsigned> hottest_cpu;
  std::optional<double> hottest_c; // the hottest sensor of the last sample
  std::optional<double> min_clock_mhz, median_clock_mhz;
  uint64_t throttle = 0, mce = 0, dfr = 0; // since the run started
  unsigned samples = 0;
};

class Telemetry {
public:
  // `fallback_cpus` serve where sysfs has no topology (Windows).
  Telemetry(const Root& root, const std::vector<unsigned>& fallback_cpus);
  ~Telemetry();

  const std::vector<SourceStatus>& sources() const { return sources_; }
  bool has(const std::string& source) const;
  const std::vector<CpuPlace>& cpus() const { return cpus_; }

  // Reads every available source; the first reading is the baseline.
  void sample(double seconds);
  // Called with every sample as it is taken (a series file writes each one).
  void on_sample(std::function<void(const Telemetry&, const Sample&)> f) { observer_ = std::move(f); }
  // The first reading (never changed once taken) and the latest one.
  const std::optional<Reading>& baseline() const { return baseline_; }
  const Reading& last() const { return last_; }

  const std::vector<Sample>& samples() const { return samples_; }
  std::vector<CpuTotals> totals() const;
  std::vector<HardwareError> hardware_errors() const; // since the baseline
  Live live() const;
  // The hottest sensor of the last reading: (CPU or -1 for a package sensor, package, degrees).
  struct Hottest {
    int cpu = -1, package = -1;
    double celsius = 0;
  };
  std::optional<Hottest> hottest_now() const;

private:
  uint64_t throttle_delta(const Reading& before, const Reading& after) const;

  Root root_;
  std::vector<CpuPlace> cpus_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<SourceStatus> sources_;
  std::optional<Reading> baseline_;
  Reading last_;
  std::vector<Sample> samples_;
  std::function<void(const Telemetry&, const Sample&)> observer_;
  std::map<unsigned, std::vector<float>> clocks_;
  std::map<unsigned, double> max_temp_;
  struct {
    uint64_t throttle = 0, mce = 0, dfr = 0;
  } events_;
};

uint64_t delta(const std::map<unsigned, uint64_t>& before, const std::map<unsigned, uint64_t>& after, unsigned cpu);

// Median of a non-empty list (the mean of the middle two for an even count).
double median(std::vector<float> v);

} // namespace kxstress::telemetry
