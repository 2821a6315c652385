/*
 * Turns telemetry into text for people and JSON for programs. status_fragment makes the short live
 * line, print_sources and print_summary write to a stream, and the functions ending in _json build
 * values for their caller. They work from const data and keep no state between calls. Text and
 * JSON share limit_cpus to find the CPUs of a temperature limit. An absent temperature or clock is
 * a dash in the summary table and null in JSON, so it cannot be taken for 0.
 */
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

// Rounds to one decimal and keeps absence apart from zero: 63.27 becomes 63.3, no value becomes
// null.
nlohmann::json tenth_or_null(const std::optional<double>& v) {
  return v ? nlohmann::json(std::round(*v * 10) / 10) : nlohmann::json();
}

nlohmann::json series(const std::vector<float>& v) {
  nlohmann::json a = nlohmann::json::array();
  // NaN stands for no value and becomes null, so the elements after it keep their positions in the
  // array. Widening to double before rounding keeps a float's stray digits out of the output.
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
  // A known CPU is named first; without one, the package and sensor are given if the sensor has a
  // name, else the temperature alone.
  if (l.hottest_c)
    add(l.hottest_cpu ? fmt::format("hottest CPU {} {:.0f}C", *l.hottest_cpu, *l.hottest_c)
        : l.hottest_sensor.empty()
            ? fmt::format("hottest {:.0f}C", *l.hottest_c)
            : fmt::format("hottest package {} {} {:.0f}C", l.hottest_package, l.hottest_sensor, *l.hottest_c));
  if (l.min_clock_mhz)
    add(fmt::format("clock min/median {:.0f}/{:.0f} MHz", *l.min_clock_mhz, l.median_clock_mhz.value_or(0)));
  return s;
}

void print_sources(std::FILE* out, const std::vector<SourceStatus>& sources) {
  fmt::print(out, "telemetry\n");
  for (const SourceStatus& s : sources)
    fmt::print(out, "  {:<17} {}{}{}\n", s.name, s.available ? "available: " : "unavailable: ", s.reason,
               s.available && !s.method.empty() ? " (" + s.method + ")" : "");
}

std::string describe(const HardwareError& e) {
  const uint64_t n = e.count;
  // This case must come before the next, which also takes kind mce: a broadcast exception belongs
  // to no single CPU, so the text says so instead of naming one.
  if (e.kind == "mce" && e.broadcast)
    return fmt::format("CPU unknown: {} machine-check exception{} (MCE) raised on every CPU at once", n,
                       n == 1 ? "" : "s");
  if (e.kind == "mce" || e.kind == "dfr" || e.kind == "thr") {
    const std::string where = e.cpu ? fmt::format("CPU {}", *e.cpu) : std::string("CPU unknown");
    if (e.kind == "thr") return fmt::format("{}: {} corrected-error interrupt{} (THR)", where, n, n == 1 ? "" : "s");
    return fmt::format("{}: {} {}", where, n,
                       e.kind == "mce" ? (n == 1 ? "machine-check exception (MCE)" : "machine-check exceptions (MCE)")
                                       : (n == 1 ? "deferred error (DFR)" : "deferred errors (DFR)"));
  }
  // What is left is taken as a memory error: edac_ce reads as corrected and any other kind as
  // uncorrected, so a new kind needs its own case above.
  const std::string where = e.dimm.empty() ? fmt::format("memory controller {} (no DIMM named)", e.controller)
                                           : fmt::format("memory controller {} DIMM {}", e.controller, e.dimm);
  return fmt::format("{}: {} {} error{}", where, n, e.kind == "edac_ce" ? "corrected" : "uncorrected",
                     n == 1 ? "" : "s");
}

namespace {

// "0-3,8,10": a list of CPUs as the kernel writes one.
std::string cpu_list(const std::vector<unsigned>& cpus) {
  std::string s;
  for (size_t i = 0; i < cpus.size(); ++i) {
    // i is the start of a run and j its end, so cpus must be in ascending order: 0, 1, 2, 3, 8, 10
    // gives 0-3,8,10. A run of two is written as 8,9, not as a range.
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!s.empty()) s += ',';
    s += j > i + 1    ? fmt::format("{}-{}", cpus[i], cpus[j])
         : j == i + 1 ? fmt::format("{},{}", cpus[i], cpus[j])
                      : fmt::format("{}", cpus[i]);
    i = j;
  }
  return s;
}

// The CPUs a core's sensor (coretemp "Core N") stands for: that core's; none
// for a package's or a die's (Package id, Tctl, Tccd).
std::vector<unsigned> limit_cpus(const Telemetry& t, const LimitHit& h) {
  std::vector<unsigned> cpus;
  if (h.cpu < 0) return cpus;
  int core = -1;
  for (const CpuPlace& p : t.cpus())
    if (int(p.cpu) == h.cpu) core = p.core;
  // Core numbers can repeat from package to package, so both must match. With core still at -1
  // only the CPU itself is taken; otherwise CPUs without a known core would count as siblings of
  // one another.
  for (const CpuPlace& p : t.cpus())
    if (int(p.cpu) == h.cpu || (core >= 0 && p.package == h.package && p.core == core)) cpus.push_back(p.cpu);
  // A CPU missing from the topology is still named, so the list is empty only when h.cpu is
  // negative.
  if (cpus.empty()) cpus.push_back(unsigned(h.cpu));
  return cpus;
}

// The sensor by its package and name, and a core's sensor's CPUs.
std::string limit_where(const Telemetry& t, const LimitHit& h) {
  if (h.sensor.empty())
    return h.cpu >= 0 ? fmt::format("CPU {} (package {})", h.cpu, h.package) : fmt::format("package {}", h.package);
  // For a core with CPUs 4 and 12 this gives: package 0 sensor Core 4 (CPUs 4,12). A sensor
  // without a CPU gets no brackets.
  std::string s = fmt::format("package {} sensor {}", h.package, h.sensor);
  const std::vector<unsigned> cpus = limit_cpus(t, h);
  if (!cpus.empty()) s += fmt::format(" ({} {})", cpus.size() == 1 ? "CPU" : "CPUs", cpu_list(cpus));
  return s;
}

} // namespace

// Prints its sections in a fixed order, from missing sources down to hardware errors and the
// temperature limit. A section with nothing to show is left out, so a quiet run may print nothing
// at all.
void print_summary(std::FILE* out, const Telemetry& t, const std::optional<LimitHit>& hit, bool verbose) {
  std::string absent;
  for (const SourceStatus& s : t.sources())
    if (!s.available) absent += fmt::format("\n  {}: {}", s.name, s.reason);
  if (!absent.empty() && verbose) fmt::print(out, "\ntelemetry unavailable:{}\n", absent);
  for (const std::string& w : t.warnings()) fmt::print(out, "warning: {}\n", w);
  const auto totals = t.totals();
  bool any = false;
  // One value on any CPU brings out the table for the whole list; without one, a table of dashes
  // and zeros is skipped.
  for (const CpuTotals& c : totals) any |= c.max_temp_c || c.min_clock_mhz || c.throttle_events || c.mce || c.dfr;
  if (any) {
    fmt::print(out, "\n{:>4} {:>8} {:>10} {:>10} {:>9} {:>5} {:>5}\n", "CPU", "max temp", "min clock", "median",
               "throttled", "MCE", "DFR");
    // A CPU that is offline with no offline_at gets a short line; one with offline_at set keeps
    // its row of values, followed by the time it went.
    for (const CpuTotals& c : totals)
      if (!c.online && !c.offline_at)
        fmt::print(out, "{:>4} offline: not monitored\n", c.cpu);
      else
        fmt::print(out, "{:>4} {:>8} {:>10} {:>10} {:>9} {:>5} {:>5}{}\n", c.cpu, or_dash(c.max_temp_c, " C"),
                   or_dash(c.min_clock_mhz, " MHz"), or_dash(c.median_clock_mhz, " MHz"), c.throttle_events, c.mce,
                   c.dfr, c.offline_at ? fmt::format(" offline at {:.1f} s", *c.offline_at) : std::string());
  }
  for (const PackagePower& p : t.package_power())
    fmt::print(out, "package {}: {:.1f} W mean, {:.1f} W highest over {:.0f} s{}\n", p.package, p.mean_watts,
               p.max_watts, p.seconds,
               p.dram_mean_watts ? fmt::format("; memory {:.1f} W mean", *p.dram_mean_watts) : std::string());
  // One line per counter that moved: a package's throttling is one event for
  // all of its CPUs, a core's for its siblings.
  for (const ThrottleGroup& g : t.throttling())
    fmt::print(out, "warning: {} (CPUs {}) was thermally throttled {}\n",
               g.package ? fmt::format("package {}", g.package_id)
                         : fmt::format("core {} of package {}", g.core, g.package_id),
               cpu_list(g.cpus), count_of(g.events, "time"));
  std::vector<unsigned> trm_cpus;
  // These point into totals, a copy local to this function, so they must not be kept beyond it.
  std::vector<const CpuTotals*> dropped;
  uint64_t trm = 0;
  for (const CpuTotals& c : totals) {
    // With a median of 4000 MHz the bound is 3400 MHz: a lowest clock of 3300 is a drop, 3400 is
    // not. Both values must be known.
    if (c.min_clock_mhz && c.median_clock_mhz && *c.min_clock_mhz < kClockDrop * *c.median_clock_mhz)
      dropped.push_back(&c);
    if (c.thermal_interrupts) trm_cpus.push_back(c.cpu);
    trm += c.thermal_interrupts;
  }
  // One line for every CPU whose clock fell, as for the other warnings.
  if (dropped.size() == 1)
    fmt::print(out, "warning: CPU {} clock dropped to {:.0f} MHz (median {:.0f} MHz)\n", dropped[0]->cpu,
               *dropped[0]->min_clock_mhz, *dropped[0]->median_clock_mhz);
  // The line gives a percentage instead of a median because the CPUs are compared with their own
  // medians, which may differ; lowest is the smallest minimum among them.
  if (dropped.size() > 1) {
    std::vector<unsigned> cpus;
    double lowest = *dropped[0]->min_clock_mhz;
    for (const CpuTotals* c : dropped) cpus.push_back(c->cpu), lowest = std::min(lowest, double(*c->min_clock_mhz));
    fmt::print(out, "warning: CPUs {} clock dropped under {:.0f}% of their median (lowest {:.0f} MHz)\n",
               cpu_list(cpus), 100 * kClockDrop, lowest);
  }
  // A package's thermal event interrupts each of its CPUs: one line for all.
  if (trm) fmt::print(out, "warning: {} (TRM) on CPUs {}\n", count_of(trm, "thermal interrupt"), cpu_list(trm_cpus));
  // describe names the DIMM, and the label adds its slot on a second line. Both go through
  // printable because DIMM names and labels are text taken from sysfs.
  for (const HardwareError& e : t.hardware_errors()) {
    fmt::print(out, "HARDWARE ERROR  {}\n", printable(describe(e)));
    if (!e.label.empty())
      fmt::print(out, "  DIMM {} is in slot {}\n", printable(e.dimm), printable(e.label)); // labels run long
  }
  if (hit)
    fmt::print(out, "TEMPERATURE LIMIT  {} at {:.1f} C after {:.1f} s (limit {:g} C): stopped\n", limit_where(t, *hit),
               hit->celsius, hit->seconds, hit->limit);
}

nlohmann::json sources_json(const std::vector<SourceStatus>& sources) {
  nlohmann::json a = nlohmann::json::array();
  for (const SourceStatus& s : sources)
    a.push_back({{"name", s.name},
                 {"method", s.method.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.method)},
                 {"available", s.available},
                 {"reason", s.reason}});
  return a;
}

nlohmann::json sample_json(const Telemetry& t, const Sample& x) {
  nlohmann::json packages = nlohmann::json::array();
  struct Values {
    std::optional<double> temp_c, watts, dram_watts;
  };
  // Gathers three maps into one row per package: a package with a temperature but no power reading
  // still gets its row, with null for the watts. The map also puts the rows in ascending package
  // order.
  std::map<int, Values> by;
  for (const auto& [p, c] : x.package_temp_c) by[p].temp_c = c;
  for (const auto& [p, w] : x.package_watts) by[p].watts = w;
  for (const auto& [p, w] : x.dram_watts) by[p].dram_watts = w;
  for (const auto& [p, v] : by)
    packages.push_back({{"package", p},
                        {"temp_c", number_or_null(v.temp_c)},
                        {"watts", number_or_null(v.watts)},
                        {"dram_watts", number_or_null(v.dram_watts)}});
  // A default json value is null, which is what stays when the sample has no hottest sensor.
  nlohmann::json hottest;
  if (x.hottest)
    hottest = {{"sensor", x.hottest->name},
               {"package", x.hottest->package},
               {"cpu", x.hottest->cpu >= 0 ? nlohmann::json(x.hottest->cpu) : nlohmann::json()},
               {"temp_c", std::round(x.hottest->celsius * 10) / 10}};
  // Seconds are rounded to the millisecond: 12.34567 becomes 12.346. The package values go out
  // unrounded, unlike the two series and the hottest temperature.
  return {{"seconds", std::round(x.seconds * 1000) / 1000},
          {"temp_c", series(x.temp_c)},
          {"clock_mhz", series(x.clock_mhz)},
          {"clock_source", t.clock_source().empty() ? nlohmann::json() : nlohmann::json(t.clock_source())},
          {"hottest", hottest},
          {"packages", packages},
          // Unknown (null) where the source is not read: AMD has no throttle counters.
          {"new_mce", t.has("machine_checks") ? nlohmann::json(x.mce) : nlohmann::json()},
          {"new_dfr", t.has("machine_checks") ? nlohmann::json(x.dfr) : nlohmann::json()},
          {"new_throttle", t.has("thermal_throttle") ? nlohmann::json(x.throttle) : nlohmann::json()}};
}

// Builds the whole telemetry object. s may be null; the keys it would fill are then present as
// null, so a reader finds the same top-level keys either way.
nlohmann::json telemetry_json(const Telemetry& t, const Sampler* s) {
  // temp_c and clock_mhz in a sample are arrays of bare values, so the CPU numbers are written
  // once here, in the order of t.cpus().
  nlohmann::json order = nlohmann::json::array();
  for (const CpuPlace& p : t.cpus()) order.push_back(p.cpu);
  nlohmann::json samples = nlohmann::json::array();
  for (const Sample& x : t.samples()) samples.push_back(sample_json(t, x));
  nlohmann::json cpus = nlohmann::json::array();
  // An offline CPU's counts are unknown (null), not 0; one that went away
  // during the run keeps what it counted until then.
  auto count = [](const CpuTotals& c, uint64_t n) {
    return c.online || c.offline_at ? nlohmann::json(n) : nlohmann::json();
  };
  for (const CpuTotals& c : t.totals())
    cpus.push_back({{"cpu", c.cpu},
                    {"online", c.online},
                    {"offline_at_seconds",
                     c.offline_at ? nlohmann::json(std::round(*c.offline_at * 1000) / 1000) : nlohmann::json()},
                    {"max_temp_c", number_or_null(c.max_temp_c)},
                    {"min_clock_mhz", number_or_null(c.min_clock_mhz)},
                    {"median_clock_mhz", number_or_null(c.median_clock_mhz)},
                    {"throttle_events", count(c, c.throttle_events)},
                    {"mce", count(c, c.mce)},
                    {"dfr", count(c, c.dfr)},
                    {"thermal_interrupts", count(c, c.thermal_interrupts)},
                    {"threshold_interrupts", count(c, c.threshold_interrupts)}});
  nlohmann::json package_power = nlohmann::json::array();
  for (const PackagePower& p : t.package_power())
    package_power.push_back({{"package", p.package},
                             {"mean_watts", std::round(p.mean_watts * 10) / 10},
                             {"max_watts", std::round(p.max_watts * 10) / 10},
                             {"dram_mean_watts", tenth_or_null(p.dram_mean_watts)},
                             {"dram_max_watts", tenth_or_null(p.dram_max_watts)},
                             {"seconds", std::round(p.seconds * 1000) / 1000}});
  nlohmann::json package_temperatures = nlohmann::json::array();
  for (const PackageTemperature& p : t.package_temperatures())
    package_temperatures.push_back({{"package", p.package}, {"max_temp_c", std::round(p.max_temp_c * 10) / 10}});
  nlohmann::json memory = nlohmann::json::array();
  // An entry with an empty dimm is a controller's total and already includes its DIMMs, so the two
  // kinds must not be added together.
  for (const EdacCounts& e : t.memory_errors())
    memory.push_back({{"controller", e.controller}, {"dimm", e.dimm}, {"label", e.label}, {"ce", e.ce}, {"ue", e.ue}});
  nlohmann::json j = {{"sources", sources_json(t.sources())},
                      {"sample_cpus", order},
                      {"samples", samples},
                      {"samples_taken", t.samples_taken()},
                      {"clock_source", t.clock_source().empty() ? nlohmann::json() : nlohmann::json(t.clock_source())},
                      {"warnings", t.warnings()},
                      {"cpus", cpus},
                      {"package_power", package_power},
                      {"package_temperatures", package_temperatures},
                      {"memory_errors", memory},
                      {"interval_ms", nullptr},
                      {"sampler_cpu", nullptr},
                      {"sampler_cpu_seconds", nullptr},
                      {"temperature_limit", nullptr}};
  if (s != nullptr) {
    j["interval_ms"] = std::llround(s->interval_seconds() * 1000);
    // A sampler not bound to a CPU leaves sampler_cpu at null, not 0, which is a real CPU.
    if (s->pinned_cpu()) j["sampler_cpu"] = *s->pinned_cpu();
    j["sampler_cpu_seconds"] = s->cpu_seconds();
    // The limit comes from the sampler here, while print_summary is handed it as hit. cpu is the
    // sensor's CPU or null; cpus adds its core's siblings through limit_cpus and is empty when cpu
    // is null.
    if (auto h = s->limit_hit())
      j["temperature_limit"] = {{"limit_c", h->limit},
                                {"celsius", h->celsius},
                                {"cpu", h->cpu >= 0 ? nlohmann::json(h->cpu) : nlohmann::json()},
                                {"package", h->package},
                                {"cpus", limit_cpus(t, *h)},
                                {"sensor", h->sensor},
                                {"seconds", h->seconds}};
  }
  return j;
}

nlohmann::json hardware_errors_json(const std::vector<HardwareError>& errors) {
  nlohmann::json a = nlohmann::json::array();
  // cpu is null when unknown, since 0 is a real CPU; broadcast tells an exception raised on every
  // CPU from one whose CPU is merely unknown.
  for (const HardwareError& e : errors)
    a.push_back({{"kind", e.kind},
                 {"cpu", e.cpu ? nlohmann::json(*e.cpu) : nlohmann::json()},
                 {"broadcast", e.broadcast},
                 {"controller", e.controller},
                 {"dimm", e.dimm},
                 {"label", e.label},
                 {"count", e.count}});
  return a;
}

} // namespace kxstress::telemetry
