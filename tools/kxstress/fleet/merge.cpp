/*
 * Folds the reports of many hosts into one judgement per host and shows it as a table, as JSON or
 * as a short verdict detail. merge_reports files each readable report under its host and has judge
 * weigh it, gathers the findings in maps and flattens these into the Fleet at the end. Wrong
 * answers and hardware errors add up over a host's reports, while its processor, microcode, last
 * verdict and incompleteness follow the latest one. Status, totals and exit code are computed from
 * those fields on demand, so the three outputs agree.
 */
#include "fleet/merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "base/printable.h"
#include "base/utc_time.h"
#include "report/exit_status.h"

namespace kxstress::fleet {
namespace {

// A negative number in a Place means it is not known.
std::string label(int v) { return v < 0 ? "-" : std::to_string(v); }

// Cuts at either kind of slash, so a path written on another platform also yields its last part.
std::string file_name(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Empty only when family and model are both missing; a stepping alone is not shown. Family 6 with
// nothing else gives "family 6 model ? stepping ?".
std::string cpu_id(const ReportView& r) {
  if (r.family.empty() && r.model.empty()) return "";
  return fmt::format("family {} model {} stepping {}", r.family.empty() ? "?" : r.family,
                     r.model.empty() ? "?" : r.model, r.stepping.empty() ? "?" : r.stepping);
}

// Pads to a width counted in characters, not bytes, so a brand string with
// a UTF-8 sign does not push the columns apart.
std::string pad(const std::string& s, size_t width) {
  size_t chars = 0;
  // UTF-8 continuation bytes have the bits 10xxxxxx and are skipped, so the two bytes of a
  // registered sign count as one character.
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  return chars >= width ? s : s + std::string(width - chars, ' ');
}

// Rows of raw cells, the first being the header. Rows may differ in length: the widths grow to the
// longest one.
struct Table {
  std::vector<std::vector<std::string>> rows;
  // Every cell is escaped: the reports' strings are not trusted.
  std::vector<std::vector<std::string>> escaped() const {
    auto out = rows;
    for (auto& row : out)
      for (auto& cell : row) cell = printable(cell);
    return out;
  }
  std::string render() const {
    // Widths are measured on the escaped cells, since escaping can make a cell longer.
    const auto cells = escaped();
    std::vector<size_t> widths;
    for (const auto& row : cells)
      for (size_t i = 0; i < row.size(); ++i) {
        size_t chars = 0;
        for (unsigned char c : row[i]) chars += (c & 0xC0) != 0x80;
        // One push is enough, because i rises by one from 0 and so is at most one past the end.
        if (widths.size() <= i) widths.push_back(0);
        widths[i] = std::max(widths[i], chars);
      }
    std::string out;
    for (const auto& row : cells) {
      std::string line;
      // The last cell is left unpadded so that lines do not end in blanks. In a column whose
      // widest cell has 5 characters, the others are padded to 7.
      for (size_t i = 0; i < row.size(); ++i) line += i + 1 == row.size() ? row[i] : pad(row[i], widths[i] + 2);
      out += line + "\n";
    }
    return out;
  }
};

// A failure's kind as the bad-CPU rows name it; older reports have no finding.
std::string failure_kind(const FailureView& x) {
  // Both forms must give the same text: the kind is part of a row's key, so a different word would
  // split one CPU's wrong answers over two rows.
  if (x.finding.empty() || x.finding == "WRONG ANSWER") return "wrong answer";
  std::string out = x.finding;
  // Lowers ASCII letters only, whatever the locale.
  for (char& c : out) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// The kind of a bad CPU row for each CPU of a coherence pair not split.
constexpr const char* kSuspectPair = "suspect pair";

std::string when(const std::optional<double>& t) { return t ? format_utc(*t) : "unknown"; }

constexpr const char* kTemperatureLimitStatus = "TEMPERATURE LIMIT";

// The exit code a verdict stands for; -1 for a verdict kxstress never writes.
int verdict_code(const std::string& verdict) {
  // Needs the exit codes to be contiguous from kPassed to kTemperatureLimit. The text must match
  // exactly; merge_reports refuses a report that gets -1.
  for (int code = kPassed; code <= kTemperatureLimit; ++code)
    if (verdict == verdict_text(code)) return code;
  return -1;
}

// Whether any check ran: a thread's round or pass, a failure, a screened core.
bool checked_anything(const ReportView& r) {
  // This flag outweighs the rest: when it is false, even listed failures do not count as a check
  // having run.
  if (!r.checked) return false;
  if (!r.failures.empty() || !r.cores.empty()) return true;
  return std::any_of(r.threads.begin(), r.threads.end(), [](const ThreadView& t) {
    return t.check_rounds > 0 ||
           std::any_of(t.checks.begin(), t.checks.end(), [](const auto& c) { return c.second > 0; });
  });
}

// The three fields are independent, so one report can be failed and incomplete at once;
// HostSummary::status() decides which is shown.
struct Judged {
  bool failed = false, hardware = false;
  const char* incomplete = ""; // HostSummary::incomplete
};

// One report, by the worst of its exit code, its verdict and its findings:
// each alone may be stale or forged (exit 0 beside "FAILED", exit 5 with no
// error listed, a skeleton with no threads), so none clears the host alone.
Judged judge(const ReportView& r, int verdict) {
  const auto says = [&](int code) { return r.exit_code == code || verdict == code; };
  Judged j;
  j.failed = says(kFailed) || !r.failures.empty() ||
             std::any_of(r.cores.begin(), r.cores.end(), [](const CoreView& c) { return c.verdict == "suspect"; });
  // An entry with a count of 0 is not an error seen; merge_reports skips it by the same rule.
  j.hardware = says(kHardwareErrors) || std::any_of(r.hardware_errors.begin(), r.hardware_errors.end(),
                                                    [](const HardwareErrorView& e) { return e.count > 0; });
  // The first match wins and only one reason is kept: a report both interrupted and at the
  // temperature limit is listed under the limit.
  if (says(kUsage))
    j.incomplete = "USAGE ERROR";
  else if (says(kTemperatureLimit) || r.temperature_limit)
    j.incomplete = kTemperatureLimitStatus;
  else if (says(kResource))
    j.incomplete = "RESOURCE PROBLEM";
  else if (says(kInterrupted) || r.interrupted)
    j.incomplete = "INTERRUPTED";
  else if (!checked_anything(r))
    j.incomplete = "NOT CHECKED";
  else if (r.version >= 2 && !r.ended_at) // every report of version 2 has its end time
    j.incomplete = "NOT FINISHED";
  return j;
}

} // namespace

// The order of the tests is the precedence. The pointer may lead into this object's own incomplete
// string, so it must not outlive the HostSummary or a change to that field.
const char* HostSummary::status() const {
  if (failed) return "BAD";
  if (hardware) return "HARDWARE ERRORS";
  if (!incomplete.empty()) return incomplete.c_str();
  if (stale) return "STALE";
  return "ok";
}

// True exactly when status() gives "ok"; a new condition must go into both.
bool HostSummary::ok() const { return !failed && !hardware && incomplete.empty() && !stale; }

namespace {
// The totals built on this can overlap: a bad host that is also stale counts in both, so they need
// not add up to the number of hosts.
template <class P> unsigned hosts_where(const std::vector<HostSummary>& hosts, P p) {
  return unsigned(std::count_if(hosts.begin(), hosts.end(), p));
}
} // namespace

unsigned Fleet::bad() const {
  return hosts_where(hosts, [](const HostSummary& h) { return h.failed; });
}
unsigned Fleet::with_hardware_errors() const {
  return hosts_where(hosts, [](const HostSummary& h) { return h.hardware; });
}
unsigned Fleet::at_temperature_limit() const {
  return hosts_where(hosts, [](const HostSummary& h) { return h.incomplete == kTemperatureLimitStatus; });
}
unsigned Fleet::incomplete() const {
  // Together with at_temperature_limit() this splits the hosts that have an incomplete reason, so
  // no host is in both totals.
  return hosts_where(
      hosts, [](const HostSummary& h) { return !h.incomplete.empty() && h.incomplete != kTemperatureLimitStatus; });
}
unsigned Fleet::stale() const {
  return hosts_where(hosts, [](const HostSummary& h) { return h.stale; });
}
unsigned Fleet::blinded() const {
  return hosts_where(hosts, [](const HostSummary& h) { return h.blinded > 0; });
}

// Stale and blinded hosts do not change the code. A single refused report does, and so does an
// empty fleet, so a merge that read nothing cannot pass.
int Fleet::exit_code() const {
  if (bad()) return kFailed;
  if (with_hardware_errors()) return kHardwareErrors;
  if (at_temperature_limit()) return kTemperatureLimit;
  if (incomplete() || !refused.empty() || hosts.empty()) return kResource;
  return kPassed;
}

// A report older than since is still merged; since only decides which hosts are stale, and now
// only stamps the result. The per-CPU rates need every report's coverage, so they are filled in
// after the loop.
Fleet merge_reports(const std::vector<ReportInput>& inputs, std::optional<double> since, double now) {
  Fleet f;
  f.generated_at = now;
  f.since = since;
  // Ordered by key, so the hosts come out sorted by name whatever the order of the inputs.
  std::map<std::string, HostSummary> hosts;
  // Per host, keyed by CPU, kind and workload: a CPU that fails under two workloads gets two rows,
  // while repeats add to one row's counts.
  std::map<std::string, std::map<std::tuple<int, std::string, std::string>, BadCpu>> bad;
  // One set per report rather than one union per host, because the rates count reports.
  std::map<std::string, std::vector<std::set<int>>> coverage;
  for (const ReportInput& in : inputs) {
    // Each refusal comes before the host's entry is made, so a host whose reports were all refused
    // appears only in the refused list.
    if (!in.document) {
      f.refused.push_back({in.source, in.read_error});
      continue;
    }
    std::string error;
    const auto r = read_report(*in.document, error);
    if (!r) {
      f.refused.push_back({in.source, error});
      continue;
    }
    const int verdict = verdict_code(r->verdict);
    if (verdict < 0) {
      f.refused.push_back({in.source, fmt::format("verdict '{}' is not one kxstress writes", r->verdict)});
      continue;
    }
    const Judged judged = judge(*r, verdict);
    // A report without a hostname goes under its file name: "/r/a.json" becomes "file a.json", the
    // prefix setting it apart from a host called a.json.
    const std::string key = r->hostname.empty() ? "file " + file_name(in.source) : r->hostname;
    HostSummary& h = hosts[key];
    h.host = key;
    ++h.reports;
    // The start time stands in for a missing end time; with neither, the report has no date.
    const std::optional<double> seen = r->ended_at ? r->ended_at : r->started_at;
    // The latest report names the processor and microcode as they are now.
    if (h.reports == 1 || (seen && (!h.last_seen || *seen >= *h.last_seen))) {
      // A host's first report is taken even without a date. After that an undated one changes
      // nothing here, a dated one replaces an undated one, and of two with equal times the later
      // input wins.
      h.last_seen = seen;
      h.processor = r->processor;
      h.cpu_id = cpu_id(*r);
      h.microcode = r->microcode;
      h.last_command = r->command;
      h.last_verdict = r->verdict;
      // Assigned, not accumulated: a later report that ran to its end clears an earlier
      // interruption, unlike the two flags below.
      h.incomplete = judged.incomplete;
    }
    // Any wrong answer, run error or suspect core (a screen that never came
    // back from a check) in any report marks the host, as do hardware
    // errors: a core that computed wrong once is not trusted because a later
    // run passed.
    h.failed |= judged.failed;
    h.hardware |= judged.hardware;
    h.blinded += !r->sysfs_root.empty();
    auto& cpus = bad[key];
    // The rows this report has already counted. Three failures of one kind and workload on CPU 5
    // raise wrong by 3 but reports_failed by 1.
    std::set<std::tuple<int, std::string, std::string>> failed_here;
    for (const FailureView& x : r->failures) {
      // A coherence pair whose retests could not tell which CPU is at fault:
      // a row for each, neither named on the pair's word alone.
      if (x.split == "not split" && !x.pair.empty()) {
        // A pair of CPUs 2 and 7 makes two rows, each with the full number of retests and none
        // reproduced. Their package and core stay unknown.
        for (int cpu : x.pair) {
          BadCpu& b = cpus[{cpu, kSuspectPair, x.workload}];
          b.place = {cpu, -1, -1};
          b.kind = kSuspectPair;
          b.workload = x.workload;
          ++b.wrong;
          b.retests += uint64_t(x.retests);
          if (failed_here.insert({cpu, kSuspectPair, x.workload}).second) ++b.reports_failed;
        }
        continue;
      }
      const std::string kind = failure_kind(x);
      BadCpu& b = cpus[{x.place.cpu, kind, x.workload}];
      // Overwritten by each failure, since the key holds only the CPU number; package and core are
      // those of the last one read.
      b.place = x.place;
      b.kind = kind;
      b.workload = x.workload;
      ++b.wrong;
      b.retests += uint64_t(x.retests);
      b.reproduced += uint64_t(x.reproduced);
      if (failed_here.insert({x.place.cpu, kind, x.workload}).second) ++b.reports_failed;
    }
    // Each CPU of a suspect core, under the check it never came back from
    // (a reboot or a second death on one boot under it). A core interrupted
    // from outside once is judged by its retest: listed, never bad by itself.
    for (const CoreView& c : r->cores) {
      if (c.verdict != "suspect" && !c.interrupted.empty()) {
        // The retest's verdict is part of the match, so the same core interrupted under the same
        // check but judged differently gets a row of its own.
        auto it = std::find_if(h.interrupted_cores.begin(), h.interrupted_cores.end(), [&](const InterruptedCore& x) {
          return x.cpus == c.cpus && x.check == c.interrupted && x.verdict == c.verdict;
        });
        if (it == h.interrupted_cores.end())
          it = h.interrupted_cores.insert(it, {c.place, c.cpus, c.interrupted, c.verdict, 0});
        // New entries go in with 0 and are counted here like the known ones, so the first
        // interruption gives 1.
        ++it->times;
      }
      if (c.verdict != "suspect") continue;
      for (int cpu : c.cpus) {
        BadCpu& b = cpus[{cpu, "suspect", c.suspect_check}];
        b.place = {cpu, c.place.package, c.place.core};
        b.kind = "suspect";
        b.workload = c.suspect_check;
        // A report that names no cause keeps the one an earlier report gave.
        if (!c.suspect_cause.empty()) b.cause = c.suspect_cause;
        // For a suspect row this counts how often the core was found suspect; fleet_json gives it
        // as times and puts wrong_answers at 0.
        ++b.wrong;
        if (failed_here.insert({cpu, "suspect", c.suspect_check}).second) ++b.reports_failed;
      }
    }
    for (const HardwareErrorView& e : r->hardware_errors) {
      if (e.count == 0) continue;
      // Errors are the same when kind, CPU, controller and DIMM agree; package and core are not
      // compared.
      auto it = std::find_if(h.hardware_errors.begin(), h.hardware_errors.end(), [&](const HostHardwareError& x) {
        return x.kind == e.kind && x.place.cpu == e.place.cpu && x.controller == e.controller && x.dimm == e.dimm;
      });
      if (it == h.hardware_errors.end())
        h.hardware_errors.push_back({e.kind, e.place, e.controller, e.dimm, e.count});
      else
        it->count = e.count > UINT64_MAX - it->count ? UINT64_MAX : it->count + e.count; // saturates
    }
    // Which CPUs this report covered, for the rate of each bad CPU below.
    std::set<int>& covered = coverage[key].emplace_back();
    for (const ThreadView& t : r->threads) covered.insert(t.place.cpu);
    // CPUs named only by a failure, a pair or a core count as covered too. Every row's CPU is thus
    // covered by the report that made the row, which keeps reports_failed from exceeding
    // reports_checked.
    for (const FailureView& x : r->failures) {
      covered.insert(x.place.cpu);
      covered.insert(x.pair.begin(), x.pair.end());
    }
    for (const CoreView& c : r->cores) covered.insert(c.cpus.begin(), c.cpus.end());
  }
  for (auto& [key, cpus] : bad)
    for (auto& [k, b] : cpus) {
      // The first part of the key is the CPU. If three reports covered CPU 5 and one of them
      // failed, its row reads 1/3.
      for (const std::set<int>& covered : coverage[key]) b.reports_checked += covered.count(std::get<0>(k)) ? 1 : 0;
      // Follows the key order, so a host's rows are sorted by CPU, then kind, then workload.
      hosts[key].bad_cpus.push_back(b);
    }
  for (auto& [key, h] : hosts) {
    // Without since no host is stale. With it, a host that has no dated report is, and one last
    // seen exactly at since is not.
    h.stale = since && (!h.last_seen || *h.last_seen < *since);
    // Moves the summary out, so this must come after the bad CPUs were added to it above.
    f.hosts.push_back(std::move(h));
  }
  return f;
}

// Adds each later section only when it has something to list. Table escapes its own cells; the
// lines built here by hand must pass report strings through printable themselves.
std::string fleet_table(const Fleet& f) {
  Table hosts;
  hosts.rows.push_back({"HOST", "REPORTS", "LAST REPORT", "LAST VERDICT", "PROCESSOR", "MICROCODE", "STATUS"});
  for (const HostSummary& h : f.hosts) {
    std::string processor = h.processor.empty() ? "-" : h.processor;
    if (!h.cpu_id.empty()) processor += " (" + h.cpu_id + ")";
    hosts.rows.push_back(
        {h.host, std::to_string(h.reports), when(h.last_seen), h.last_verdict.empty() ? "-" : h.last_verdict, processor,
         h.microcode.empty() ? "-" : h.microcode, h.blinded ? fmt::format("BLINDED {}", h.status()) : h.status()});
  }
  std::string out = hosts.render();

  Table cpus;
  cpus.rows.push_back({"HOST", "CPU", "PACKAGE", "CORE", "KIND", "WORKLOAD", "TIMES", "REPRODUCED", "FAILED REPORTS"});
  for (const HostSummary& h : f.hosts)
    for (const BadCpu& b : h.bad_cpus)
      cpus.rows.push_back({h.host, label(b.place.cpu), label(b.place.package), label(b.place.core), b.kind,
                           b.workload.empty() ? "-" : b.workload, std::to_string(b.wrong),
                           b.kind == "suspect" ? "-"
                           : b.retests         ? fmt::format("{}/{} retests", b.reproduced, b.retests)
                                               : "no retests",
                           fmt::format("{}/{}", b.reports_failed, b.reports_checked)});
  // More than one row means there is something below the header.
  if (cpus.rows.size() > 1) out += "\nbad CPUs:\n" + cpus.render();

  Table cut;
  cut.rows.push_back({"HOST", "CPUS", "PACKAGE", "CORE", "UNDER", "RETEST", "TIMES"});
  for (const HostSummary& h : f.hosts)
    for (const InterruptedCore& c : h.interrupted_cores) {
      std::string list;
      // Joins the CPUs with commas and no blanks, as in "2,34".
      for (int cpu : c.cpus) list += fmt::format("{}{}", list.empty() ? "" : ",", cpu);
      cut.rows.push_back(
          {h.host, list, label(c.place.package), label(c.place.core), c.check, c.verdict, std::to_string(c.times)});
    }
  if (cut.rows.size() > 1)
    out +=
        "\ncores interrupted from outside while under test (judged by their retest, not bad for it):\n" + cut.render();

  Table hw;
  hw.rows.push_back({"HOST", "KIND", "CPU", "CONTROLLER", "DIMM", "COUNT"});
  for (const HostSummary& h : f.hosts) {
    for (const HostHardwareError& e : h.hardware_errors)
      hw.rows.push_back({h.host, e.kind, label(e.place.cpu), e.controller.empty() ? "-" : e.controller,
                         e.dimm.empty() ? "-" : e.dimm, std::to_string(e.count)});
    // A report that says it saw hardware errors but lists none.
    if (h.hardware && h.hardware_errors.empty()) hw.rows.push_back({h.host, "not listed", "-", "-", "-", "-"});
  }
  if (hw.rows.size() > 1) out += "\nhosts with hardware errors:\n" + hw.render();

  if (f.stale()) {
    // merge_reports marks a host stale only when since has a value, so it can be read here.
    out += fmt::format("\nhosts without a report since {}:\n", format_utc(*f.since));
    for (const HostSummary& h : f.hosts)
      if (h.stale) out += fmt::format("  {}  last report {}\n", printable(h.host), when(h.last_seen));
  }
  if (!f.refused.empty()) {
    out += "\nreports refused:\n";
    for (const Refused& r : f.refused) out += fmt::format("  {}: {}\n", printable(r.source), printable(r.reason));
  }
  if (f.blinded()) {
    out += "\nhosts with BLINDED reports (telemetry read from KXSTRESS_SYSFS_ROOT, not from the host):\n";
    for (const HostSummary& h : f.hosts)
      if (h.blinded) out += fmt::format("  {}  {} of {} reports\n", printable(h.host), h.blinded, h.reports);
  }
  out += fmt::format("\nfleet: {} hosts, {} bad, {} with hardware errors, {} at the temperature limit, {} not "
                     "judged in full, {} stale, {} blinded, {} reports refused\n",
                     f.hosts.size(), f.bad(), f.with_hardware_errors(), f.at_temperature_limit(), f.incomplete(),
                     f.stale(), f.blinded(), f.refused.size());
  return out;
}

nlohmann::json fleet_json(const Fleet& f) {
  using nlohmann::json;
  // What is not known becomes null here and for negative place numbers below, where the table
  // shows a word or a dash.
  const auto opt_time = [](const std::optional<double>& t) { return t ? json(format_utc(*t)) : json(nullptr); };
  const auto place = [](json& j, const Place& p) {
    j["cpu"] = p.cpu < 0 ? json(nullptr) : json(p.cpu);
    j["package"] = p.package < 0 ? json(nullptr) : json(p.package);
    j["core"] = p.core < 0 ? json(nullptr) : json(p.core);
  };
  json hosts = json::array();
  for (const HostSummary& h : f.hosts) {
    json cpus = json::array(), hw = json::array();
    for (const BadCpu& b : h.bad_cpus) {
      // wrong_answers: the row's failures; a suspect row has none (how often
      // it was found suspect is its "times").
      json c = {{"kind", b.kind},
                {"workload", b.workload},
                {"times", b.wrong},
                {"wrong_answers", b.kind == "suspect" ? 0u : b.wrong},
                {"retests", b.retests},
                {"reproduced", b.reproduced},
                {"reports_failed", b.reports_failed},
                {"reports_checked", b.reports_checked}};
      // Only suspect rows carry this key; null means no report named a cause.
      if (b.kind == "suspect") c["cause"] = b.cause.empty() ? json(nullptr) : json(b.cause);
      place(c, b.place);
      cpus.push_back(c);
    }
    for (const HostHardwareError& e : h.hardware_errors) {
      json x = {{"kind", e.kind}, {"controller", e.controller}, {"dimm", e.dimm}, {"count", e.count}};
      place(x, e.place);
      hw.push_back(x);
    }
    json cut = json::array();
    for (const InterruptedCore& c : h.interrupted_cores) {
      json x = {{"cpus", c.cpus}, {"check", c.check}, {"verdict", c.verdict}, {"times", c.times}};
      place(x, c.place);
      cut.push_back(x);
    }
    hosts.push_back({{"host", h.host},
                     {"reports", h.reports},
                     {"last_report", opt_time(h.last_seen)},
                     {"last_command", h.last_command},
                     {"last_verdict", h.last_verdict},
                     {"processor", h.processor},
                     {"cpu_id", h.cpu_id},
                     {"microcode", h.microcode},
                     {"status", h.status()},
                     {"bad", h.failed},
                     {"hardware", h.hardware},
                     {"incomplete", h.incomplete.empty() ? json(nullptr) : json(h.incomplete)},
                     {"stale", h.stale},
                     {"blinded_reports", h.blinded},
                     {"bad_cpus", cpus},
                     {"interrupted_cores", cut},
                     {"hardware_errors", hw}});
  }
  json refused = json::array();
  for (const Refused& r : f.refused) refused.push_back({{"source", r.source}, {"reason", r.reason}});
  // Computed once, so that verdict, exit_code and passed in the document cannot disagree.
  const int code = f.exit_code();
  return {{"schema", "kxstress-fleet"},
          {"version", 1},
          {"generated_at", format_utc(f.generated_at)},
          {"since", opt_time(f.since)},
          {"hosts", hosts},
          {"refused", refused},
          {"summary",
           {{"hosts", f.hosts.size()},
            {"bad", f.bad()},
            {"hardware_errors", f.with_hardware_errors()},
            {"temperature_limit", f.at_temperature_limit()},
            {"incomplete", f.incomplete()},
            {"stale", f.stale()},
            {"blinded", f.blinded()},
            {"refused", f.refused.size()}}},
          {"verdict", verdict_text(code)},
          {"exit_code", code},
          {"passed", code == 0}};
}

std::string fleet_verdict_detail(const Fleet& f) {
  const int code = f.exit_code();
  // Picks the hosts that account for the exit code. A stale host is not named for being stale, and
  // a passing fleet names none.
  const auto named = [&](const HostSummary& h) {
    switch (code) {
    case kFailed:
      return h.failed;
    case kHardwareErrors:
      return h.hardware;
    case kTemperatureLimit:
      return h.incomplete == kTemperatureLimitStatus;
    case kResource:
      // Hosts at the temperature limit cannot turn up here: one of them would have given the fleet
      // kTemperatureLimit before kResource was considered.
      return !h.incomplete.empty();
    default:
      return false;
    }
  };
  std::vector<std::string> names;
  for (const HostSummary& h : f.hosts)
    if (named(h)) names.push_back(h.host);
  std::string list;
  // At most five names, the first after a colon, so an empty list adds nothing to the text. Seven
  // names give five and "and 2 more".
  for (size_t i = 0; i < names.size() && i < 5; ++i) list += (i ? ", " : ": ") + printable(names[i]);
  if (names.size() > 5) list += fmt::format(" and {} more", names.size() - 5);
  const auto hosts = [](size_t n) { return fmt::format("{} host{}", n, n == 1 ? "" : "s"); };
  std::string detail;
  switch (code) {
  case kPassed:
    // Stale hosts do not fail a fleet, so a pass states their number.
    detail = fmt::format("merge {}, {} stale", hosts(f.hosts.size()), f.stale());
    break;
  case kFailed:
    detail = fmt::format("merge {} bad host{} of {}{}", f.bad(), f.bad() == 1 ? "" : "s", f.hosts.size(), list);
    break;
  case kHardwareErrors:
    detail = fmt::format("merge {} with hardware errors of {}{}", hosts(names.size()), f.hosts.size(), list);
    break;
  case kTemperatureLimit:
    detail = fmt::format("merge {} at the temperature limit of {}{}", hosts(names.size()), f.hosts.size(), list);
    break;
  default:
    // kResource has three causes, told apart here: no host at all, only refused reports, or hosts
    // not judged in full, with any refusals added at the end.
    if (f.hosts.empty())
      detail = "merge no readable report";
    else if (names.empty())
      detail = fmt::format("merge {} reports refused", f.refused.size());
    else
      detail = fmt::format("merge {} not judged in full of {}{}{}", hosts(names.size()), f.hosts.size(), list,
                           f.refused.empty() ? "" : fmt::format("; {} reports refused", f.refused.size()));
  }
  // Never taken for a fleet that was seen whole; first, as in the verdict
  // line of one blinded run.
  return f.blinded() ? "BLINDED " + detail : detail;
}

} // namespace kxstress::fleet
