#include "telemetry/format.h"

#include <cmath>
#include <fmt/format.h>

#include "base/printable.h"
#include "base/units.h"

namespace kxstress::telemetry {
namespace {

std::string or_dash(const std::optional<double>& v, const char* unit) {
  return v ? fmt::format("{:.0f}{}", *v, unit) : "-";
}

nlohmann::json number_or_null(const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

nlohmann::json series(const std::vector<float>& v) {
  nlohmann::json a = nlohmann::json::array();
  for (float x : v) a.push_back(std::isnan(x) ? nlohmann::json() : nlohmann::json(std::round(double(x) * 10) / 10));
  return a;
}

// A clock this far under its own median counts as a drop.
constexpr double kClockDrop = 0.85;

} // namespace

std::string status_fragment(const Live& l) {
  if (l.samples == 0) return {};
  std::string s;
  auto add = [&](const std::string& part) { s += (s.empty() ? "" : ", ") + part; };
  // Events first: the line is cut at the terminal's width.
  if (l.mce) add(fmt::format("{} MCE", l.mce));
  if (l.dfr) add(fmt::format("{} DFR", l.dfr));
  if (l.throttle) add(fmt::format("{} throttle", l.throttle));
  if (l.hottest_c)
    add(l.hottest_cpu ? fmt::format("hottest CPU {} {:.0f}C", *l.hottest_cpu, *l.hottest_c)
                      : fmt::format("hottest {:.0f}C", *l.hottest_c));
  if (l.min_clock_mhz)
    add(fmt::format("clock min/median {:.0f}/{:.0f} MHz", *l.min_clock_mhz, l.median_clock_mhz.value_or(0)));
  return s;
}

void print_sources(std::FILE* out, const std::vector<SourceStatus>& sources) {
  fmt::print(out, "telemetry\n");
  for (const SourceStatus& s : sources)
    fmt::print(out, "  {:<17} {}{}\n", s.name, s.available ? "available: " : "unavailable: ", s.reason);
}

std::string describe(const HardwareError& e) {
  const uint64_t n = e.count;
  if (e.kind == "mce" || e.kind == "dfr")
    return fmt::format("CPU {}: {} {}", e.cpu.value_or(0), n,
                       e.kind == "mce" ? (n == 1 ? "machine-check exception (MCE)" : "machine-check exceptions (MCE)")
                                       : (n == 1 ? "deferred error (DFR)" : "deferred errors (DFR)"));
  const std::string where = e.dimm.empty() ? fmt::format("memory controller {} (no DIMM named)", e.controller)
                                           : fmt::format("memory controller {} DIMM {}", e.controller, e.dimm);
  return fmt::format("{}: {} {} error{}", where, n, e.kind == "edac_ce" ? "corrected" : "uncorrected",
                     n == 1 ? "" : "s");
}

void print_summary(std::FILE* out, const Telemetry& t, const std::optional<LimitHit>& hit) {
  std::string absent;
  for (const SourceStatus& s : t.sources())
    if (!s.available) absent += fmt::format("\n  {}: {}", s.name, s.reason);
  if (!absent.empty()) fmt::print(out, "\ntelemetry unavailable:{}\n", absent);
  const auto totals = t.totals();
  bool any = false;
  for (const CpuTotals& c : totals) any |= c.max_temp_c || c.min_clock_mhz || c.throttle_events || c.mce || c.dfr;
  if (any) {
    fmt::print(out, "\n{:>4} {:>8} {:>10} {:>10} {:>9} {:>5} {:>5}\n", "CPU", "max temp", "min clock", "median",
               "throttled", "MCE", "DFR");
    for (const CpuTotals& c : totals)
      fmt::print(out, "{:>4} {:>8} {:>10} {:>10} {:>9} {:>5} {:>5}\n", c.cpu, or_dash(c.max_temp_c, " C"),
                 or_dash(c.min_clock_mhz, " MHz"), or_dash(c.median_clock_mhz, " MHz"), c.throttle_events, c.mce,
                 c.dfr);
  }
  for (const CpuTotals& c : totals) {
    if (c.throttle_events)
      fmt::print(out, "warning: CPU {} was thermally throttled {}\n", c.cpu, count_of(c.throttle_events, "time"));
    if (c.min_clock_mhz && c.median_clock_mhz && *c.min_clock_mhz < kClockDrop * *c.median_clock_mhz)
      fmt::print(out, "warning: CPU {} clock dropped to {:.0f} MHz (median {:.0f} MHz)\n", c.cpu, *c.min_clock_mhz,
                 *c.median_clock_mhz);
    if (c.thermal_interrupts)
      fmt::print(out, "warning: CPU {}: {} thermal interrupts (TRM)\n", c.cpu, c.thermal_interrupts);
    if (c.threshold_interrupts)
      fmt::print(out, "warning: CPU {}: {} threshold interrupts (THR, corrected errors over threshold)\n", c.cpu,
                 c.threshold_interrupts);
  }
  for (const HardwareError& e : t.hardware_errors()) {
    fmt::print(out, "HARDWARE ERROR  {}\n", printable(describe(e)));
    if (!e.label.empty())
      fmt::print(out, "  DIMM {} is in slot {}\n", printable(e.dimm), printable(e.label)); // labels run long
  }
  if (hit)
    fmt::print(out, "TEMPERATURE LIMIT  {} at {:.1f} C after {:.1f} s (limit {:g} C): stopped\n",
               hit->cpu >= 0 ? fmt::format("CPU {}", hit->cpu) : fmt::format("package {}", hit->package), hit->celsius,
               hit->seconds, hit->limit);
}

nlohmann::json sources_json(const std::vector<SourceStatus>& sources) {
  nlohmann::json a = nlohmann::json::array();
  for (const SourceStatus& s : sources)
    a.push_back({{"name", s.name}, {"available", s.available}, {"reason", s.reason}});
  return a;
}

nlohmann::json telemetry_json(const Telemetry& t, const Sampler* s) {
  nlohmann::json order = nlohmann::json::array();
  for (const CpuPlace& p : t.cpus()) order.push_back(p.cpu);
  nlohmann::json samples = nlohmann::json::array();
  for (const Sample& x : t.samples()) {
    nlohmann::json packages = nlohmann::json::array();
    std::map<int, std::pair<std::optional<double>, std::optional<double>>> by;
    for (const auto& [p, c] : x.package_temp_c) by[p].first = c;
    for (const auto& [p, w] : x.package_watts) by[p].second = w;
    for (const auto& [p, v] : by)
      packages.push_back({{"package", p}, {"temp_c", number_or_null(v.first)}, {"watts", number_or_null(v.second)}});
    samples.push_back({{"seconds", std::round(x.seconds * 1000) / 1000},
                       {"temp_c", series(x.temp_c)},
                       {"clock_mhz", series(x.clock_mhz)},
                       {"packages", packages},
                       {"new_mce", x.mce},
                       {"new_dfr", x.dfr},
                       {"new_throttle", x.throttle}});
  }
  nlohmann::json cpus = nlohmann::json::array();
  for (const CpuTotals& c : t.totals())
    cpus.push_back({{"cpu", c.cpu},
                    {"max_temp_c", number_or_null(c.max_temp_c)},
                    {"min_clock_mhz", number_or_null(c.min_clock_mhz)},
                    {"median_clock_mhz", number_or_null(c.median_clock_mhz)},
                    {"throttle_events", c.throttle_events},
                    {"mce", c.mce},
                    {"dfr", c.dfr},
                    {"thermal_interrupts", c.thermal_interrupts},
                    {"threshold_interrupts", c.threshold_interrupts}});
  nlohmann::json j = {{"sources", sources_json(t.sources())},
                      {"sample_cpus", order},
                      {"samples", samples},
                      {"cpus", cpus},
                      {"interval_ms", nullptr},
                      {"sampler_cpu", nullptr},
                      {"sampler_cpu_seconds", nullptr},
                      {"temperature_limit", nullptr}};
  if (s != nullptr) {
    j["interval_ms"] = std::llround(s->interval_seconds() * 1000);
    if (s->pinned_cpu()) j["sampler_cpu"] = *s->pinned_cpu();
    j["sampler_cpu_seconds"] = s->cpu_seconds();
    if (auto h = s->limit_hit())
      j["temperature_limit"] = {{"limit_c", h->limit},
                                {"celsius", h->celsius},
                                {"cpu", h->cpu >= 0 ? nlohmann::json(h->cpu) : nlohmann::json()},
                                {"package", h->package},
                                {"seconds", h->seconds}};
  }
  return j;
}

nlohmann::json hardware_errors_json(const std::vector<HardwareError>& errors) {
  nlohmann::json a = nlohmann::json::array();
  for (const HardwareError& e : errors)
    a.push_back({{"kind", e.kind},
                 {"cpu", e.cpu ? nlohmann::json(*e.cpu) : nlohmann::json()},
                 {"controller", e.controller},
                 {"dimm", e.dimm},
                 {"label", e.label},
                 {"count", e.count}});
  return a;
}

} // namespace kxstress::telemetry
