#include "commands/common.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/units.h"
#include "commands/end.h"
#include "platform/atomic_file.h"
#include "run/console.h"

namespace kxstress {

int fail(int code, const std::string& message) {
  say(stderr, "kxstress: {}\n", message);
  fleet::note_outcome(code, message);
  return code;
}

std::FILE* human_stream(const std::string& json) { return json == "-" ? stderr : stdout; }

bool select_cpus(const Machine& m, const std::string& text, std::vector<unsigned>& cpus, std::string& error) {
  std::vector<unsigned> online;
  for (const Cpu& c : m.cpus) online.push_back(c.index);
  std::sort(online.begin(), online.end());
  // An affinity the system would not tell (empty) restricts nothing.
  auto allowed = [&](unsigned cpu) {
    return m.allowed.empty() || std::binary_search(m.allowed.begin(), m.allowed.end(), cpu);
  };
  if (text == "all") {
    for (unsigned cpu : online)
      if (allowed(cpu)) cpus.push_back(cpu);
    if (cpus.empty())
      return error = fmt::format("none of the online CPUs ({}) is in this process's CPU affinity ({})",
                                 format_cpu_list(online), format_cpu_list(m.allowed)),
             false;
    return true;
  }
  const unsigned limit = online.empty() ? 0 : online.back() + 1;
  const auto parsed = parse_cpu_list(text, limit);
  if (!parsed.ok()) return error = parsed.error(), false;
  for (unsigned cpu : parsed.value()) {
    if (!std::binary_search(online.begin(), online.end(), cpu))
      return error = fmt::format("CPU {} is not online (online: {})", cpu, format_cpu_list(online)), false;
    if (!allowed(cpu))
      return error = fmt::format("CPU {} is outside this process's CPU affinity (allowed: {})", cpu,
                                 format_cpu_list(m.allowed)),
             false;
  }
  cpus = parsed.value();
  return true;
}

std::string report_path_message(const std::string& json) {
  if (json.empty() || json == "-") return {};
  const std::string why = report_path_problem(json);
  return why.empty() ? "" : fmt::format("cannot write the report to '{}': {}", json, why);
}

std::string no_cpus_message(const Machine& m) {
  if (!m.cpus.empty()) return {};
  return fmt::format("no CPUs found ({})", m.no_cpus_reason.empty() ? "the topology is empty" : m.no_cpus_reason);
}

std::string emit_report(const std::string& json, const nlohmann::json& report) {
  if (json.empty()) return {};
  const std::string text = report.dump(2) + "\n";
  if (json == "-") {
    print_guarded(stdout, [&] { std::fwrite(text.data(), 1, text.size(), stdout); });
    const std::string why = claim_stdout_error();
    return why.empty() ? "" : "cannot write the report to standard output: " + why;
  }
  const std::string why = write_file_atomically(json, text);
  return why.empty() ? "" : fmt::format("cannot write the report to '{}': {}", json, why);
}

int finish(const Machine& m, const RunOutcome& o, ReportContext ctx, const std::string& json, std::FILE* out,
           bool summary, const std::string& prometheus) {
  ctx.ended_at = std::chrono::system_clock::now();
  Conditions cond = conditions_of(o);
  cond.resource |= stdout_failed(); // the status output was lost: the report says so too
  int code = exit_code(cond);
  const nlohmann::json report = json_report(m, o, ctx, code);
  const std::string write_error = emit_report(json, report);
  if (!write_error.empty()) {
    cond.resource = true;
    code = exit_code(cond);
  }
  const std::string metrics_error = fleet::end_with_metrics(prometheus, report, code);
  if (!metrics_error.empty()) {
    cond.resource = true;
    code = exit_code(cond);
  }
  if (summary) print_guarded(out, [&] { print_summary(out, m, o, ctx.command.c_str(), code); });
  if (!write_error.empty()) fail(kResource, write_error);
  if (!metrics_error.empty()) fail(kResource, metrics_error);
  return code;
}

} // namespace kxstress
