#include "report/verdict_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/units.h"

namespace kxstress::fleet {
namespace {

std::string where(const Place& p) {
  if (p.cpu < 0) return "";
  if (p.package < 0 && p.core < 0) return fmt::format("cpu {}", p.cpu);
  return fmt::format("cpu {} (package {} core {})", p.cpu, p.package, p.core);
}

std::string seconds(double s) { return fmt::format("{:.1f} s", s); }

std::string fail_detail(const ReportView& r) {
  // A core that never came back outranks a wrong answer: it may have hung the machine.
  for (const CoreView& c : r.cores)
    if (c.verdict == "suspect")
      return fmt::format("core {} (package {}) suspect: {} {}", c.place.core, c.place.package,
                         c.suspect_cause == "reboot"              ? "the machine rebooted while under"
                         : c.suspect_cause == "interrupted twice" ? "the process died twice on one boot while under"
                                                                  : "never came back from",
                         c.suspect_check.empty() ? "its checks" : c.suspect_check);
  if (!r.failures.empty()) {
    // A crash or a hang first: it says the most about the core.
    const FailureView* first = &r.failures.front();
    for (const FailureView& x : r.failures)
      if (x.finding == "CRASH" || x.finding == "HANG") {
        first = &x;
        break;
      }
    const FailureView& f = *first;
    std::string line;
    if (f.finding == "CRASH")
      line = fmt::format("{} {} crash {} at {}", where(f.place), f.workload, f.signal, f.fault_address);
    else if (f.finding == "HANG")
      line = fmt::format("{} {} hang after {}", where(f.place), f.workload, seconds(f.hang_seconds.value_or(0)));
    else
      line = fmt::format("{} {} wrong answer", where(f.place), f.workload);
    if (r.failures.size() > 1) {
      std::set<int> cpus;
      for (const FailureView& x : r.failures) cpus.insert(x.place.cpu);
      line += fmt::format("; {} wrong answers on {}", r.failures.size(), count_of(cpus.size(), "CPU"));
    }
    return line;
  }
  for (const ThreadView& t : r.threads)
    if (!t.status.empty() && t.status != "ok") return fmt::format("{} run error ({})", where(t.place), t.status);
  return fmt::format("{} failed", r.command);
}

std::string hardware_detail(const ReportView& r) {
  uint64_t total = 0;
  for (const HardwareErrorView& e : r.hardware_errors) total += e.count;
  if (r.hardware_errors.empty()) return fmt::format("{} hardware errors", r.command);
  const HardwareErrorView& e = r.hardware_errors.front();
  std::string line = fmt::format("{} {}", e.count, e.kind);
  if (e.place.cpu >= 0) line += " on " + where(e.place);
  if (!e.controller.empty()) line += " controller " + e.controller;
  if (!e.dimm.empty()) line += " dimm " + e.dimm;
  if (r.hardware_errors.size() > 1) line += fmt::format("; {} hardware errors in all", total);
  return line;
}

std::string temperature_detail(const ReportView& r) {
  if (const auto& t = r.temperature_limit) {
    // The sensor by its package and name; a CPU only for a core's sensor
    // (coretemp "Core N"): Tctl or Tccd stand for a whole socket or die.
    std::string what;
    if (t->sensor.empty())
      what = t->place.cpu >= 0 ? where(t->place) : fmt::format("package {}", t->place.package);
    else {
      what = fmt::format("package {} sensor {}", t->place.package, t->sensor);
      if (!t->cpus.empty()) {
        std::string list;
        for (int c : t->cpus) {
          if (!list.empty()) list += ',';
          list += std::to_string(c);
        }
        what += fmt::format(" ({} {})", t->cpus.size() == 1 ? "cpu" : "cpus", list);
      }
    }
    return fmt::format("{} {} reached {:.1f} C (limit {:g} C) after {}", r.command, what, t->celsius, t->limit_c,
                       seconds(t->seconds));
  }
  const TelemetryCpuView* hottest = nullptr;
  for (const TelemetryCpuView& c : r.telemetry_cpus)
    if (c.max_temp_c && (!hottest || *c.max_temp_c > *hottest->max_temp_c)) hottest = &c;
  std::string line =
      fmt::format("{} stopped at the temperature limit after {}", r.command, seconds(r.duration_seconds));
  if (hottest) line += fmt::format(", {} at {:.0f} C", where(hottest->place), *hottest->max_temp_c);
  return line;
}

std::string resource_detail(const ReportView& r) {
  for (const ThreadView& t : r.threads)
    if (!t.pin_error.empty()) return fmt::format("{} not pinned: {}", where(t.place), t.pin_error);
  return fmt::format("{} resource problem", r.command);
}

} // namespace

const char* status_word(int exit_code) {
  switch (exit_code) {
  case 0:
    return "PASS";
  case 2:
    return "USAGE";
  case 3:
    return "RESOURCE";
  case 4:
    return "INTERRUPTED";
  case 5:
    return "HWERROR";
  case 6:
    return "TEMPLIMIT";
  default:
    return "FAIL";
  }
}

std::string verdict_line(const ReportView& r) {
  std::string detail;
  switch (r.exit_code) {
  case 0: {
    detail = fmt::format("{}{} {} CPU{} {}", r.command, r.checked ? "" : ", not checked:", r.cpus,
                         r.cpus == 1 ? "" : "s", seconds(r.duration_seconds));
    // A core killed under from outside passed its retest: said, not blamed.
    for (const CoreView& c : r.cores)
      if (!c.interrupted.empty()) {
        detail += fmt::format("; core {} (package {}) interrupted from outside while under {}, passed its retest",
                              c.place.core, c.place.package, c.interrupted);
        break;
      }
    break;
  }
  case 3:
    detail = resource_detail(r);
    break;
  case 4:
    detail =
        fmt::format("{} after {} on {} CPU{}", r.command, seconds(r.duration_seconds), r.cpus, r.cpus == 1 ? "" : "s");
    break;
  case 5:
    detail = hardware_detail(r);
    break;
  case 6:
    detail = temperature_detail(r);
    break;
  default:
    detail = fail_detail(r);
  }
  // Never mistaken for a real run: the hardware checks saw a recorded tree.
  // First, so a reader that cuts the line (sinfo's REASON) still sees it.
  if (!r.sysfs_root.empty()) detail = "BLINDED " + detail;
  return verdict_line(r.exit_code, detail);
}

std::string verdict_line(int exit_code, std::string_view detail) {
  // One line whatever the detail holds: a health check reads only the last,
  // and an operator's terminal shows it. A line break becomes a space; any
  // other control character (ESC in a forged state's check name) is written
  // as \xNN. A backslash stays as it is, so a detail already made printable
  // reads the same.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string clean;
  clean.reserve(detail.size());
  for (const char ch : detail) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n' || c == '\r')
      clean += ' ';
    else if (c < 0x20 || c == 0x7f)
      clean += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    else
      clean += ch;
  }
  return fmt::format("kxstress: {} {}", status_word(exit_code), clean);
}

} // namespace kxstress::fleet
