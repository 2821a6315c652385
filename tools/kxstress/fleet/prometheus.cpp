/*
 * Turns one parsed report into metrics text that a collector can pick up. write_metrics() reads
 * the JSON into a ReportView, prometheus_text() renders it, and the result goes to disk in one
 * atomic write. All text passes through a Writer, where a family's header has to be written before
 * its samples. Readings that may be missing are tested before their header goes out, so an
 * optional family is left out whole, while counts that could repeat a label set are first summed
 * in ordered maps.
 */
#include "fleet/prometheus.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "platform/atomic_file.h"

namespace kxstress::fleet {
namespace {

// Label values escape backslash, double quote and newline.
std::string escape(const std::string& v) {
  // Works byte by byte, so UTF-8 passes through unchanged. The three characters a"b come out as
  // the four a\"b.
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Collects the output in one string and puts the command on each sample. It does not check the
// order of calls: the caller writes family() once, then that family's samples, before starting the
// next family, because the format wants the lines of one family together.
class Writer {
public:
  explicit Writer(std::string command) : command_(std::move(command)) {}

  // Starts a metric family: its help and type, once.
  void family(const char* name, const char* type, const char* help) {
    // The help text is written unescaped, so it must hold no newline or backslash.
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }

  // One sample; labels are name/value pairs after the command.
  template <class V>
  void sample(const char* name, std::initializer_list<std::pair<const char*, std::string>> labels, V value) {
    // The command is the first label, so each further one can simply begin with a comma and an
    // empty list still gives a valid line. With command "run", no labels and value 8, the line is
    // NAME{command="run"} 8.
    out_ += fmt::format("{}{{command=\"{}\"", name, escape(command_));
    for (const auto& [k, v] : labels) out_ += fmt::format(",{}=\"{}\"", k, escape(v));
    // The value is printed as it is given: callers pass integers directly and readings with a
    // fraction as text already rounded.
    out_ += fmt::format("}} {}\n", value);
  }

  // Moves the text out, so it is called once, after the last sample.
  std::string take() { return std::move(out_); }

private:
  std::string command_, out_;
};

// Identifies one series of the per-workload counts. All four fields take part in the order, as two
// entries that compared equal would be added together. CPUs compare as numbers, so 2 is written
// before 10.
struct Key {
  int cpu, package, core;
  std::string workload;
  bool operator<(const Key& o) const {
    return std::tie(cpu, package, core, workload) < std::tie(o.cpu, o.package, o.core, o.workload);
  }
};

// An unknown CPU, core or package (-1) is written as "".
std::string label(int v) { return v < 0 ? "" : std::to_string(v); }

void package_and_memory(Writer& w, const ReportView& r) {
  // Writes one gauge for whichever PackageView reading the member pointer selects. Packages
  // without that reading are skipped, and when none has it the header is left out as well.
  const auto each = [&](const char* name, const char* type, const char* help,
                        std::optional<double> PackageView::*value) {
    if (std::none_of(r.packages.begin(), r.packages.end(),
                     [&](const PackageView& p) { return (p.*value).has_value(); }))
      return;
    w.family(name, type, help);
    for (const PackageView& p : r.packages)
      if (p.*value) w.sample(name, {{"package", label(p.package)}}, fmt::format("{:.1f}", *(p.*value)));
  };
  each("kxstress_package_temperature_max_celsius", "gauge",
       "The highest temperature of one package's sensors in the last run.", &PackageView::max_temp_c);
  each("kxstress_package_power_mean_watts", "gauge", "One package's mean power over the last run (RAPL, amd_energy).",
       &PackageView::mean_watts);
  each("kxstress_package_power_max_watts", "gauge", "One package's highest power of a sample in the last run.",
       &PackageView::max_watts);
  each("kxstress_memory_power_mean_watts", "gauge",
       "The mean power of one package's memory (RAPL dram domain) over the last run.", &PackageView::dram_mean_watts);
  // Only a source listed as unreadable suppresses the memory counts. A report that doesn't list
  // "memory_errors" at all still gets them.
  const auto available = r.sources.find("memory_errors");
  if (r.memory.empty() || (available != r.sources.end() && !available->second)) return;
  w.family(
      "kxstress_memory_errors_total", "counter",
      "Errors one EDAC memory controller (dimm empty: the controller's own count) or DIMM counted in the last run, "
      "by kind (ce: corrected, ue: uncorrected).");
  for (const MemoryView& m : r.memory)
    for (const auto& [kind, n] : {std::pair{"ce", m.ce}, std::pair{"ue", m.ue}})
      w.sample("kxstress_memory_errors_total",
               {{"controller", m.controller}, {"dimm", m.dimm}, {"label", m.label}, {"kind", kind}}, n);
}

} // namespace

std::string prometheus_text(const ReportView& r) {
  Writer w(r.command);
  // Compared with the report's verdict letter for letter. A "FAILED" run gives 1 on that series
  // and 0 on the other five; a verdict that is not in this list gives 0 on all six.
  static const char* const verdicts[] = {"PASSED",           "FAILED",     "HARDWARE ERRORS", "TEMPERATURE LIMIT",
                                         "RESOURCE PROBLEM", "INTERRUPTED"};
  w.family("kxstress_last_run_verdict", "gauge",
           "The last run's verdict: 1 on the verdict it reached, 0 on the others.");
  for (const char* v : verdicts) w.sample("kxstress_last_run_verdict", {{"verdict", v}}, r.verdict == v ? 1 : 0);
  w.family("kxstress_last_run_exit_code", "gauge", "The last run's exit code, as kxstress(1) documents them.");
  w.sample("kxstress_last_run_exit_code", {}, r.exit_code);
  // An unknown start is left out, since a 0 would read as a start in 1970.
  if (r.started_at) {
    w.family("kxstress_last_run_start_time_seconds", "gauge", "When the last run started, in seconds since the epoch.");
    w.sample("kxstress_last_run_start_time_seconds", {}, fmt::format("{:.3f}", *r.started_at));
  }
  w.family("kxstress_last_run_duration_seconds", "gauge", "How long the last run took.");
  w.sample("kxstress_last_run_duration_seconds", {}, fmt::format("{:.3f}", r.duration_seconds));
  w.family("kxstress_last_run_cpus", "gauge", "CPUs the last run covered.");
  w.sample("kxstress_last_run_cpus", {}, r.cpus);
  w.family("kxstress_last_run_blinded", "gauge",
           "1 when the last run read a recorded sysfs tree (KXSTRESS_SYSFS_ROOT), blind to this machine's hardware "
           "errors and sensors; 0 when not.");
  w.sample("kxstress_last_run_blinded", {}, r.sysfs_root.empty() ? 0 : 1);

  // Per CPU and workload: checks run and wrong answers, both counted over
  // the last run; a CPU without wrong answers is written with 0 so that an
  // alert sees it healthy rather than absent. A check that crashed or hung
  // computed no answer: those are counted apart, where they happened.
  std::map<Key, uint64_t> checks, wrong, crashes, hangs;
  for (const ThreadView& t : r.threads)
    for (const auto& [name, n] : t.checks) {
      // Threads that share a place and workload are summed, because the same label set may appear
      // only once in the output. Two of them with 10 and 5 checks give a single sample of 15.
      checks[{t.place.cpu, t.place.package, t.place.core, name}] += n;
      // Adding 0 creates the entry when it is missing and leaves an existing count alone.
      wrong[{t.place.cpu, t.place.package, t.place.core, name}] += 0;
    }
  // The finding selects which map is incremented, and whatever is neither "CRASH" nor "HANG"
  // counts as a wrong answer. Two crashes of a workload on CPU 3 make its crash count 2 and leave
  // its wrong answers at 0.
  for (const FailureView& f : r.failures)
    ++(f.finding == "CRASH"  ? crashes
       : f.finding == "HANG" ? hangs
                             : wrong)[{f.place.cpu, f.place.package, f.place.core, f.workload}];
  w.family("kxstress_checks_total", "counter", "Checks of one workload run on one CPU in the last run.");
  for (const auto& [k, n] : checks)
    w.sample("kxstress_checks_total",
             {{"cpu", label(k.cpu)}, {"core", label(k.core)}, {"package", label(k.package)}, {"workload", k.workload}},
             n);
  w.family("kxstress_wrong_answers_total", "counter", "Wrong answers of one workload on one CPU in the last run.");
  for (const auto& [k, n] : wrong)
    w.sample("kxstress_wrong_answers_total",
             {{"cpu", label(k.cpu)}, {"core", label(k.core)}, {"package", label(k.package)}, {"workload", k.workload}},
             n);
  for (const auto& [name, counts, help] :
       {std::tuple{"kxstress_check_crashes_total", &crashes,
                   "Checks of one workload on one CPU that crashed (a signal) in the last run."},
        std::tuple{"kxstress_check_hangs_total", &hangs,
                   "Checks of one workload on one CPU that hung (never ended) in the last run."}}) {
    // These maps are not seeded with zeros like the wrong answers, so a run without crashes or
    // hangs has no such family, and a CPU without any has no sample in it.
    if (counts->empty()) continue;
    w.family(name, "counter", help);
    for (const auto& [k, n] : *counts)
      w.sample(
          name,
          {{"cpu", label(k.cpu)}, {"core", label(k.core)}, {"package", label(k.package)}, {"workload", k.workload}}, n);
  }

  if (!r.cores.empty()) {
    w.family("kxstress_screen_core_suspect", "gauge",
             "1 for a core the last screen found suspect (it never came back from a check), 0 for one it judged.");
    for (const CoreView& c : r.cores) {
      // The core's CPUs become one label value: 0 and 64 give "0,64".
      std::string cpus;
      for (int cpu : c.cpus) {
        if (!cpus.empty()) cpus += ',';
        cpus += std::to_string(cpu);
      }
      w.sample("kxstress_screen_core_suspect",
               {{"core", label(c.place.core)}, {"package", label(c.place.package)}, {"cpus", cpus}},
               c.verdict == "suspect" ? 1 : 0);
    }
  }

  if (r.telemetry) {
    // Whether each source could be read: a counter of an unavailable source
    // is not written at all (unknown is not zero), so an alert on it sees
    // the source gone instead of a quiet machine.
    w.family("kxstress_telemetry_source_available", "gauge",
             "1 when the telemetry source could be read in the last run, 0 when not (its series are absent).");
    for (const auto& [name, up] : r.sources)
      w.sample("kxstress_telemetry_source_available", {{"source", name}}, up ? 1 : 0);
    // A report that does not list the source (older ones) is taken at its
    // counts: null ones are left out below.
    auto available = [&](const char* source) {
      const auto it = r.sources.find(source);
      return it == r.sources.end() || it->second;
    };
    // Only the CPUs the run covered: the sampler may watch more.
    std::set<int> covered;
    for (const ThreadView& t : r.threads) covered.insert(t.place.cpu);
    // These point into r.telemetry_cpus, which outlives them because the report is only read here.
    std::vector<const TelemetryCpuView*> cpus;
    for (const TelemetryCpuView& c : r.telemetry_cpus)
      if (covered.count(c.place.cpu)) cpus.push_back(&c);
    // A first pass finds out which families will have at least one sample, so that no header is
    // written without any.
    bool temps = false, throttles = false, mces = false;
    for (const TelemetryCpuView* c : cpus) {
      temps |= c->max_temp_c.has_value();
      // A count alone is not enough: if its source is listed as unreadable, the whole family stays
      // out. Temperatures have no such test and depend only on a reading being present.
      throttles |= c->throttle_events.has_value() && available("thermal_throttle");
      mces |= (c->mce.has_value() || c->dfr.has_value()) && available("machine_checks");
    }
    if (temps) {
      w.family("kxstress_cpu_temperature_max_celsius", "gauge", "The highest temperature of one CPU in the last run.");
      for (const TelemetryCpuView* c : cpus)
        if (c->max_temp_c)
          w.sample("kxstress_cpu_temperature_max_celsius",
                   {{"cpu", label(c->place.cpu)}, {"core", label(c->place.core)}, {"package", label(c->place.package)}},
                   fmt::format("{:.1f}", *c->max_temp_c));
    }
    if (throttles) {
      w.family("kxstress_cpu_throttle_events_total", "counter", "Thermal throttle events of one CPU in the last run.");
      // The source need not be tested again, as the flag is only set when it was available.
      for (const TelemetryCpuView* c : cpus)
        if (c->throttle_events)
          w.sample("kxstress_cpu_throttle_events_total",
                   {{"cpu", label(c->place.cpu)}, {"core", label(c->place.core)}, {"package", label(c->place.package)}},
                   *c->throttle_events);
    }
    if (mces) {
      w.family("kxstress_machine_check_events_total", "counter",
               "Machine-check (mce) and deferred (dfr) error events of one CPU in the last run; corrected errors (thr) "
               "are in kxstress_hardware_errors_total.");
      // Either count can be missing by itself. A CPU with only an mce count gets one sample, not a
      // second one with a made-up 0.
      for (const TelemetryCpuView* c : cpus)
        for (const auto& [kind, n] : {std::pair{"mce", c->mce}, std::pair{"dfr", c->dfr}})
          if (n)
            w.sample("kxstress_machine_check_events_total",
                     {{"cpu", label(c->place.cpu)},
                      {"core", label(c->place.core)},
                      {"package", label(c->place.package)},
                      {"kind", kind}},
                     *n);
    }
  }
  // Per package: its hottest reading and its power, and its memory's where
  // RAPL has a dram domain; per DIMM its EDAC counts, 0 included, so that an
  // alert sees a healthy DIMM rather than none.
  if (r.telemetry) package_and_memory(w, r);
  // Hardware errors by source, summed per kind, CPU and memory location.
  std::map<std::tuple<std::string, int, std::string, std::string>, std::pair<Place, uint64_t>> hw;
  // Core and package are not part of the key, so they cannot split a sum; the labels take them
  // from the last error added. Two edac_ce entries for the same CPU, controller and DIMM with
  // counts 3 and 4 become one sample of 7.
  for (const HardwareErrorView& e : r.hardware_errors) {
    // A key seen for the first time starts with a count of 0, so adding to it at once is correct.
    auto& [p, n] = hw[{e.kind, e.place.cpu, e.controller, e.dimm}];
    p = e.place;
    n += e.count;
  }
  // The header is written even when there were no errors; the family then has no samples.
  w.family("kxstress_hardware_errors_total", "counter",
           "Hardware errors the system reported during the last run, by kind (mce, dfr, thr, edac_ce, edac_ue).");
  for (const auto& [k, v] : hw)
    w.sample("kxstress_hardware_errors_total",
             {{"kind", std::get<0>(k)},
              {"cpu", label(v.first.cpu)},
              {"core", label(v.first.core)},
              {"package", label(v.first.package)},
              {"controller", std::get<2>(k)},
              {"dimm", std::get<3>(k)}},
             v.second);
  return w.take();
}

std::string write_metrics(const std::string& path, const nlohmann::json& report) {
  // An empty path means no metrics were asked for, which is not an error.
  if (path.empty()) return "";
  std::string error;
  // The report is read before the file is touched, so one that cannot be read leaves the earlier
  // metrics in place.
  const auto view = read_report(report, error);
  if (!view) return fmt::format("cannot write the metrics to '{}': {}", path, error);
  const std::string why = write_file_atomically(path, prometheus_text(*view));
  return why.empty() ? "" : fmt::format("cannot write the metrics to '{}': {}", path, why);
}

} // namespace kxstress::fleet
