// The telemetry of one stretch of a command: screen's core under test. Fed
// every sample while open; what it holds covers only the samples taken from
// its opening to its close.
#pragma once
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/telemetry.h"

namespace kxstress::telemetry {

// Absent values (nullopt, empty) are unknown: the source is unavailable or
// no sample fell in the window; never a zero.
struct WindowTelemetry {
  unsigned samples = 0;
  std::optional<double> max_temp_c;                    // the hottest sensor that covers the core
  std::string sensor;                                  // its name ("Core 4", "Tctl"); empty when unknown
  std::optional<double> min_clock_mhz, mean_clock_mhz; // over the core's CPUs
  std::string clock_source;                            // as Telemetry::clock_source()
  // On the whole machine while the window was open.
  std::optional<uint64_t> mce, dfr, throttle;
};

// The report's (and the state file's) form: unknown values are null. From
// the report's form back; nothing for a document not of that form.
nlohmann::json window_json(const WindowTelemetry& w);
std::optional<WindowTelemetry> window_from_json(const nlohmann::json& j);

class Window {
public:
  // Opens a window on one core: its package, core id and CPUs.
  void open(int package, int core, std::vector<unsigned> cpus);
  // Closes the window and returns what it saw (nothing when none was open).
  std::optional<WindowTelemetry> close(const Telemetry& t);
  // The observer: called with every sample (Telemetry::on_sample).
  void add(const Telemetry& t, const Sample& s);

private:
  bool covers(const Telemetry& t, const SensorValue& v) const;

  std::mutex mutex_;
  bool open_ = false;
  int package_ = -1, core_ = -1;
  std::vector<unsigned> cpus_;
  WindowTelemetry w_;
  double clock_sum_ = 0;
  unsigned clock_count_ = 0;
  uint64_t mce_ = 0, dfr_ = 0, throttle_ = 0;
};

} // namespace kxstress::telemetry
