#include "report/series.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include "platform/atomic_file.h"
#include "platform/input_file.h"
#include "report/json_report.h"
#include "run/console.h"

namespace kxstress {
namespace {

using json = nlohmann::ordered_json;

json number_or_null(float v) { return std::isnan(v) ? json(nullptr) : json(double(v)); }
json rate_or_null(const std::optional<double>& v) { return v ? json(significant(*v, 4)) : json(nullptr); }
// Whole MHz: the clock's own sources step by far more than one.
json clock_or_null(float v) { return std::isnan(v) ? json(nullptr) : json(int64_t(std::lround(v))); }

// The clock's source, as the telemetry reads it: measured (aperf_mperf),
// requested by the governor (cpufreq), or Windows' own figure (windows).
json clock_source(const telemetry::Telemetry& t) {
  return t.clock_source().empty() ? json(nullptr) : json(t.clock_source());
}

// The sensor a CPU's temperature came from: its CCD's, its core's (named by
// the core's first CPU), else its package's or die's with that temperature.
json sensor_of(const telemetry::Telemetry& t, const telemetry::Reading& r, unsigned cpu, double celsius) {
  const telemetry::CpuPlace* me = nullptr;
  for (const telemetry::CpuPlace& p : t.cpus())
    if (p.cpu == cpu) me = &p;
  if (me == nullptr) return nullptr;
  const telemetry::SensorValue* package = nullptr;
  // A CCD's sensor tied to this CPU's L3 first: Tctl may read the same.
  for (const telemetry::SensorValue& v : r.sensors)
    if (v.cpus && float(v.celsius) == float(celsius) && std::binary_search(v.cpus->begin(), v.cpus->end(), cpu))
      return v.name;
  for (const telemetry::SensorValue& v : r.sensors) {
    if (float(v.celsius) != float(celsius) || v.cpus) continue;
    if (v.cpu >= 0) {
      for (const telemetry::CpuPlace& p : t.cpus())
        if (p.cpu == unsigned(v.cpu) && p.package == me->package && p.core == me->core) return v.name;
    } else if (v.package == me->package && package == nullptr) {
      package = &v;
    }
  }
  return package ? json(package->name) : json(nullptr);
}

json tenth(double v) { return std::round(v * 10) / 10; }

json value_of(const std::map<int, double>& m, int package) {
  const auto it = m.find(package);
  return it == m.end() ? json(nullptr) : tenth(it->second);
}

// Per package: its temperature (null while the sensor that stands for it
// fails), its power and its memory's (null without an energy counter), and
// each CCD's temperature (k10temp Tccd; empty without them).
json series_packages(const telemetry::Telemetry& t, const telemetry::Sample& s, const telemetry::Reading& r) {
  std::set<int> ids;
  for (const telemetry::CpuPlace& c : t.cpus())
    if (c.package >= 0) ids.insert(c.package);
  for (const auto* m : {&s.package_temp_c, &s.package_watts, &s.dram_watts})
    for (const auto& [package, v] : *m) ids.insert(package);
  json out = json::array();
  for (int package : ids) {
    json ccds = json::array();
    for (const telemetry::SensorValue& v : r.sensors)
      if (v.package == package && v.name.rfind("Tccd", 0) == 0)
        ccds.push_back({{"sensor", v.name}, {"temp_c", tenth(v.celsius)}});
    out.push_back({{"package", package},
                   {"temp_c", value_of(s.package_temp_c, package)},
                   {"watts", value_of(s.package_watts, package)},
                   {"dram_watts", value_of(s.dram_watts, package)},
                   {"ccds", ccds}});
  }
  return out;
}

} // namespace

double significant(double v, int digits) {
  if (v == 0 || !std::isfinite(v)) return v;
  // Scaled by an exact power of ten (a division for large values), so that
  // 4.121e8 is written 412100000.0, not 412099999.99999994.
  const int k = int(std::floor(std::log10(std::fabs(v)))) - (digits - 1);
  if (k >= 0 && k <= 22) {
    const double p = std::pow(10.0, k);
    return std::round(v / p) * p;
  }
  const double p = std::pow(10.0, -k);
  return std::round(v * p) / p;
}

json series_header(const Machine& m, const std::string& command, const std::vector<unsigned>& cpus,
                   const telemetry::Telemetry& t, const std::string& started_at) {
  json sources = json::object();
  for (const telemetry::SourceStatus& s : t.sources()) sources[s.name] = s.available;
  return {{"schema", kSeriesSchema},
          {"version", kSeriesVersion},
          {"command", command},
          {"host", m.host.hostname},
          {"started_at", started_at},
          {"cpus", cpus},
          {"clock_source", clock_source(t)},
          {"sources", sources},
          {"machine", json_machine(m)},
          {"sysfs_root", sysfs_root_override().empty() ? json(nullptr) : json(sysfs_root_override())}};
}

json series_line(const std::vector<unsigned>& cpus, const SeriesPoint& p) {
  const telemetry::Telemetry& t = *p.telemetry;
  const telemetry::Reading& now = t.last();
  const bool irq = t.has("machine_checks"), throttle = t.has("thermal_throttle");
  std::map<unsigned, size_t> index;
  for (size_t i = 0; i < t.cpus().size(); ++i) index[t.cpus()[i].cpu] = i;
  json rows = json::array();
  for (unsigned cpu : cpus) {
    json row = {{"cpu", cpu}};
    const auto at = index.find(cpu);
    const bool known = at != index.end() && at->second < p.sample->temp_c.size();
    const json temp = known ? number_or_null(p.sample->temp_c[at->second]) : json(nullptr);
    row["temp_c"] = temp;
    row["sensor"] = temp.is_null() ? json(nullptr) : sensor_of(t, now, cpu, temp.get<double>());
    row["clock_mhz"] = known ? clock_or_null(p.sample->clock_mhz[at->second]) : json(nullptr);
    const auto wb = p.work_before->find(cpu), wn = p.work_now->find(cpu);
    const CpuWork before = wb == p.work_before->end() ? CpuWork{} : wb->second;
    const CpuWork after = wn == p.work_now->end() ? CpuWork{} : wn->second;
    const Throughput tp = throughput_between(before, after);
    row["results_per_s"] = rate_or_null(tp.results_per_s);
    row["gb_per_s"] = rate_or_null(tp.gb_per_s);
    row["rounds"] = p.rounds ? json(after.rounds) : json(nullptr);
    row["passes"] = after.passes;
    row["wrong"] = after.wrong;
    // A broadcast machine check raised the count of every CPU once: that is
    // the machine's event below, not a new one of this CPU. A CPU gone
    // offline during the run counts nothing any more: unknown, not 0.
    const bool here = at == index.end() || !t.cpus()[at->second].gone;
    const uint64_t mce = telemetry::delta(p.before->irq_line("MCE"), now.irq_line("MCE"), cpu, telemetry::kIrqBits);
    row["mce"] = irq && here ? json(mce - std::min(mce, p.sample->broadcast_mce)) : json(nullptr);
    row["dfr"] = irq && here
                     ? json(telemetry::delta(p.before->irq_line("DFR"), now.irq_line("DFR"), cpu, telemetry::kIrqBits))
                     : json(nullptr);
    row["throttle"] =
        throttle && here
            ? json(telemetry::delta(p.before->core_throttle, now.core_throttle, cpu, telemetry::kThrottleBits) +
                   telemetry::delta(p.before->package_throttle, now.package_throttle, cpu, telemetry::kThrottleBits))
            : json(nullptr);
    rows.push_back(std::move(row));
  }
  // Events of no one CPU: machine checks raised on every CPU at once.
  const json machine = {{"mce", irq ? json(p.sample->broadcast_mce) : json(nullptr)}};
  return {{"t", std::round(p.seconds * 1000) / 1000},
          {"time", p.time},
          {"clock_source", clock_source(t)},
          {"machine_events", machine},
          {"packages", series_packages(t, *p.sample, now)},
          {"cpus", rows}};
}

Series::~Series() { close(); }

std::string Series::open(const std::string& path) {
  path_ = path;
  if (path == "-") {
    f_ = stdout;
    is_stdout_ = true;
    return {};
  }
  std::string why;
  f_ = open_fresh_file(path, why);
  if (f_ == nullptr) return why;
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0) {
    gzip_ = std::make_unique<GzipWriter>();
    if (why = gzip_->begin(f_); !why.empty()) {
      std::fclose(f_);
      f_ = nullptr;
      return why;
    }
  }
  return {};
}

void Series::begin(const Machine& m, const std::string& command, const std::vector<unsigned>& cpus,
                   const telemetry::Telemetry& t) {
  cpus_ = cpus;
  rounds_ = command != "screen"; // screen judges passes, not rounds
  work_ = work_so_far();
  put(series_header(m, command, cpus, t, utc_now()));
}

void Series::add(const telemetry::Telemetry& t, const telemetry::Sample& s) {
  const std::lock_guard lock(mu_);
  if (f_ == nullptr || !t.baseline()) return;
  const auto work = work_so_far();
  SeriesPoint p;
  p.seconds = s.seconds;
  p.time = utc_now();
  p.telemetry = &t;
  p.sample = &s;
  p.before = before_ ? &*before_ : &*t.baseline();
  p.work_before = &work_;
  p.work_now = &work;
  p.rounds = rounds_;
  const json line = series_line(cpus_, p);
  before_ = t.last();
  work_ = work;
  put(line);
}

void Series::put(const json& line) {
  if (f_ == nullptr || !error_.empty()) return;
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  // One write and a flush per line: what a kill leaves is whole lines.
  auto write = [&] {
    if (gzip_) {
      if (const std::string why = gzip_->write(text); !why.empty())
        error_ = fmt::format("cannot write the series to '{}': {}", path_, why);
      return;
    }
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), f_) != text.size() || std::fflush(f_) != 0)
      error_ = fmt::format("cannot write the series to '{}': {}", path_, errno ? std::strerror(errno) : "short write");
  };
  // Standard output fails as the console does: a reader gone (| head) stops
  // the run quietly, any other error is the run's resource problem.
  if (is_stdout_)
    print_guarded(f_, [&] { std::fwrite(text.data(), 1, text.size(), f_); });
  else
    write();
}

std::string Series::close() {
  const std::lock_guard lock(mu_);
  if (gzip_ && f_ != nullptr && error_.empty())
    if (const std::string why = gzip_->finish(); !why.empty())
      error_ = fmt::format("cannot write the series to '{}': {}", path_, why);
  gzip_.reset();
  if (f_ != nullptr && !is_stdout_ && std::fclose(f_) != 0 && error_.empty())
    error_ = fmt::format("cannot write the series to '{}': {}", path_, std::strerror(errno));
  f_ = nullptr;
  return error_;
}

} // namespace kxstress
