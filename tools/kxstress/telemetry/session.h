// Telemetry for one command: the sources probed at start, the sampler while
// the CPUs are under load, and what the summary and the report show.
#pragma once
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/machine.h"
#include "telemetry/sampler.h"
#include "telemetry/telemetry.h"

namespace kxstress::telemetry {

class Session {
public:
  // Probes every source under KXSTRESS_SYSFS_ROOT (a fixture tree, for
  // testing) or under "/".
  explicit Session(const Machine& m);
  ~Session();

  const Telemetry& telemetry() const { return t_; }
  const Sampler* sampler() const { return sampler_.get(); } // null until start()

  // Called on the sampler's thread with every sample as it is taken; set it
  // before start().
  void on_sample(std::function<void(const Telemetry&, const Sample&)> f) { t_.on_sample(std::move(f)); }
  // The baseline now, then a sample about once a second on a CPU not under test.
  void start(const Machine& m, const std::vector<unsigned>& under_test, std::optional<double> max_temp_c);
  // The last sample; after this the results below are final.
  void stop();
  // A sample now, between start() and stop() (Sampler::sample).
  void sample() {
    if (sampler_) sampler_->sample();
  }

  // Why the sampler thread could not start ("" when it runs): then only the
  // start and the end are compared, and --max-temp cannot be enforced.
  std::string start_error() const { return sampler_ ? sampler_->start_error() : ""; }
  // Set by the sampler as soon as a sensor passes --max-temp.
  bool limit_reached() const { return sampler_ && sampler_->limit_reached(); }
  bool hardware_errors() const { return !t_.hardware_errors().empty(); }

  // What the run starts with: the sources read, the sampler's CPU, and a
  // warning when --max-temp has no sensor to watch.
  void announce(std::FILE* out, std::optional<double> max_temp_c) const;
  // ", hottest CPU 3 81 C, ..." for the status line; empty before the first sample.
  std::string status_suffix() const;
  // The last sample's values (empty before the first, or without a sampler).
  Live live() const;
  void print_summary(std::FILE* out, bool verbose = false) const;
  void print_sources(std::FILE* out) const;

private:
  Telemetry t_;
  std::unique_ptr<Sampler> sampler_;
};

// The report's "telemetry" and "hardware_errors": empty when no session ran.
nlohmann::json report_telemetry(const Session* s);
nlohmann::json report_hardware_errors(const Session* s);

} // namespace kxstress::telemetry
