// The series: one JSON line per telemetry sample while a command runs, each
// written and flushed as it is taken, so a run killed at any moment leaves
// every second up to its last. The first line says what ran where; each
// later line holds, per CPU, its temperature (and sensor), its clock (and
// the clock's source), the throughput of its checked passes, its check
// rounds, passes and wrong answers so far, and the machine checks, deferred
// errors and throttle events new since the line before; a machine check
// raised on every CPU at once is the line's "machine_events", not each CPU's.
// A value whose source is unavailable is null, never 0. Rates are kept to
// four significant digits and clocks to the MHz: finer is noise between two
// samples, and it is most of a line's bytes. A FILE ending in .gz is written
// as gzip, sync-flushed line by line (platform/gzip_stream.h).
#pragma once
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/gzip_stream.h"
#include "platform/machine.h"
#include "run/judge.h"
#include "telemetry/telemetry.h"

namespace kxstress {

// The series format's name and version, in its first line.
inline constexpr const char* kSeriesSchema = "kxstress-series";
inline constexpr int kSeriesVersion = 1;

// Keys in the order written ("t" first), for people reading the lines.
// The first line: the command, the host and machine, the CPUs and the sources.
nlohmann::ordered_json series_header(const Machine& m, const std::string& command, const std::vector<unsigned>& cpus,
                                     const telemetry::Telemetry& t, const std::string& started_at);

// What one line is made from besides the telemetry: each CPU's work so far.
struct SeriesPoint {
  double seconds = 0;
  std::string time; // UTC
  const telemetry::Telemetry* telemetry = nullptr;
  const telemetry::Sample* sample = nullptr;
  const telemetry::Reading* before = nullptr; // the reading of the line before (the baseline first)
  const std::map<unsigned, CpuWork>* work_before = nullptr;
  const std::map<unsigned, CpuWork>* work_now = nullptr;
  bool rounds = true; // false: the command has no check rounds (screen)
};
nlohmann::ordered_json series_line(const std::vector<unsigned>& cpus, const SeriesPoint& p);

// `v` to `digits` significant decimal digits (0 stays 0): how rates are kept.
double significant(double v, int digits);

class Series {
public:
  Series() = default;
  ~Series();
  Series(const Series&) = delete;
  Series& operator=(const Series&) = delete;

  // "-" is standard output; a file is made anew (platform/atomic_file.h),
  // gzip when its name ends in ".gz".
  // "" or why it cannot be opened.
  std::string open(const std::string& path);
  bool active() const { return f_ != nullptr; }
  const std::string& path() const { return path_; }

  // The first line, before the session starts.
  void begin(const Machine& m, const std::string& command, const std::vector<unsigned>& cpus,
             const telemetry::Telemetry& t);
  // One line; called on the sampler's thread with each sample.
  void add(const telemetry::Telemetry& t, const telemetry::Sample& s);
  // Closes the file (a last sample was written by the session's stop()).
  // "" or the first write that failed.
  std::string close();

private:
  void put(const nlohmann::ordered_json& line);

  std::mutex mu_;
  std::FILE* f_ = nullptr;
  bool is_stdout_ = false;
  std::unique_ptr<GzipWriter> gzip_;
  std::string path_, error_;
  std::vector<unsigned> cpus_;
  bool rounds_ = true;
  std::optional<telemetry::Reading> before_; // the last sample's reading
  std::map<unsigned, CpuWork> work_;
};

} // namespace kxstress
