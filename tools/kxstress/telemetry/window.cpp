/*
 * Gathers the samples of one core between open() and close() and converts the result to and from
 * JSON. open() resets the totals, add() folds in each sample while the window is open, and close()
 * works out the mean clock and decides which event counts are known. One mutex guards the state
 * these three share, so samples may arrive on another thread. Extremes are kept directly in w_,
 * while the sums stay apart until close().
 */
#include "telemetry/window.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace kxstress::telemetry {

void Window::open(int package, int core, std::vector<unsigned> cpus) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  package_ = package;
  core_ = core;
  cpus_ = std::move(cpus);
  w_ = {};
  clock_sum_ = 0;
  clock_count_ = 0;
  mce_ = dfr_ = throttle_ = 0;
}

std::optional<WindowTelemetry> Window::close(const Telemetry& t) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second close() without an open() between them gives nothing, not the old result again.
  if (!open_) return std::nullopt;
  open_ = false;
  WindowTelemetry w = w_;
  // The mean is over clock readings, not samples: two CPUs in three samples give up to six values.
  // Without a reading it stays unknown, which also avoids dividing by zero.
  if (clock_count_) w.mean_clock_mhz = clock_sum_ / clock_count_;
  if (w.min_clock_mhz) w.clock_source = t.clock_source();
  // Counts are known only from a source that is read, over samples taken.
  if (w.samples && t.has("machine_checks")) {
    w.mce = mce_;
    w.dfr = dfr_;
  }
  if (w.samples && t.has("thermal_throttle")) w.throttle = throttle_;
  return w;
}

// A core's sensor (coretemp "Core N") by the core it names; a package's or a
// die's (Package id, Tctl, a Tccd not tied to its L3) covers every core of its package.
bool Window::covers(const Telemetry& t, const SensorValue& v) const {
  // binary_search needs the sensor's CPU list in ascending order.
  if (v.cpus) // a CCD's sensor covers the cores of its L3
    return std::any_of(cpus_.begin(), cpus_.end(),
                       [&](unsigned c) { return std::binary_search(v.cpus->begin(), v.cpus->end(), c); });
  if (v.cpu < 0) return v.package == package_;
  if (std::find(cpus_.begin(), cpus_.end(), unsigned(v.cpu)) != cpus_.end()) return true;
  // The sensor may name a CPU of this core that is not in cpus_, so its place is looked up. The
  // core_ >= 0 test keeps two unknown core ids (-1) from matching.
  for (const CpuPlace& p : t.cpus())
    if (int(p.cpu) == v.cpu) return core_ >= 0 && p.package == package_ && p.core == core_;
  return false;
}

void Window::add(const Telemetry& t, const Sample& s) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) return;
  ++w_.samples;
  // These are plain sums, so each sample must carry the events since the one before, not running
  // totals.
  mce_ += s.mce;
  dfr_ += s.dfr;
  throttle_ += s.throttle;
  bool named = false;
  for (const SensorValue& v : t.last().sensors)
    if (covers(t, v)) {
      // Once a sensor covers the core, this sample's per-CPU temperatures are not used for the
      // maximum.
      named = true;
      if (!w_.max_temp_c || v.celsius > *w_.max_temp_c) {
        w_.max_temp_c = v.celsius;
        w_.sensor = v.name;
      }
    }
  const std::vector<CpuPlace>& places = t.cpus();
  // The sample's arrays go by position in t.cpus(), not by CPU number: with CPUs 0, 2, 3 listed,
  // CPU 2 is at index 1.
  for (size_t i = 0; i < places.size() && i < s.temp_c.size(); ++i) {
    if (std::find(cpus_.begin(), cpus_.end(), places[i].cpu) == cpus_.end()) continue;
    // A CPU's temperature without a named sensor (Windows): no sensor name.
    if (!named && !std::isnan(s.temp_c[i]) && (!w_.max_temp_c || s.temp_c[i] > *w_.max_temp_c))
      w_.max_temp_c = s.temp_c[i];
    // A NaN would spoil the sum for good, and as the first minimum it would stay, since no clock
    // compares less than it.
    if (i < s.clock_mhz.size() && !std::isnan(s.clock_mhz[i])) {
      const double mhz = s.clock_mhz[i];
      if (!w_.min_clock_mhz || mhz < *w_.min_clock_mhz) w_.min_clock_mhz = mhz;
      clock_sum_ += mhz;
      ++clock_count_;
    }
  }
}

namespace {

template <class T> nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}

nlohmann::json text_or_null(const std::string& s) { return s.empty() ? nlohmann::json() : nlohmann::json(s); }

// Rounds to one decimal: 71.26 becomes 71.3.
double tenth(double v) { return std::round(v * 10) / 10; }

// Null is accepted and leaves `v` unset; a missing key or a wrong type is refused. A count must be
// an unsigned integer, so -1 and 2.5 fail, while a double also takes a whole number.
template <class T> bool read(const nlohmann::json& j, const char* name, std::optional<T>& v) {
  if (!j.contains(name)) return false;
  const nlohmann::json& x = j.at(name);
  if (x.is_null()) return true;
  if constexpr (std::is_same_v<T, uint64_t>) {
    if (!x.is_number_unsigned()) return false;
  } else if (!x.is_number()) {
    return false;
  }
  v = x.get<T>();
  return true;
}

bool read_text(const nlohmann::json& j, const char* name, std::string& v) {
  if (!j.contains(name)) return false;
  if (j.at(name).is_string()) v = j.at(name).get<std::string>();
  return j.at(name).is_string() || j.at(name).is_null();
}

} // namespace

nlohmann::json window_json(const WindowTelemetry& w) {
  const auto rounded = [](const std::optional<double>& v) { return v ? nlohmann::json(tenth(*v)) : nlohmann::json(); };
  return {{"samples", w.samples},
          {"max_temp_c", rounded(w.max_temp_c)},
          {"sensor", text_or_null(w.sensor)},
          {"min_clock_mhz", rounded(w.min_clock_mhz)},
          {"mean_clock_mhz", rounded(w.mean_clock_mhz)},
          {"clock_source", text_or_null(w.clock_source)},
          {"mce", or_null(w.mce)},
          {"dfr", or_null(w.dfr)},
          {"throttle", or_null(w.throttle)}};
}

// Every key must be present, though all but "samples" may be null. Other keys are ignored.
std::optional<WindowTelemetry> window_from_json(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("samples") || !j.at("samples").is_number_unsigned()) return std::nullopt;
  WindowTelemetry w;
  w.samples = j.at("samples").get<unsigned>();
  if (!read(j, "max_temp_c", w.max_temp_c) || !read_text(j, "sensor", w.sensor) ||
      !read(j, "min_clock_mhz", w.min_clock_mhz) || !read(j, "mean_clock_mhz", w.mean_clock_mhz) ||
      !read_text(j, "clock_source", w.clock_source) || !read(j, "mce", w.mce) || !read(j, "dfr", w.dfr) ||
      !read(j, "throttle", w.throttle))
    return std::nullopt;
  return w;
}

} // namespace kxstress::telemetry
