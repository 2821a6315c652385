#include "commands/end.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "fleet/prometheus.h"
#include "platform/atomic_file.h"
#include "report/exit_status.h"
#include "report/report_view.h"
#include "report/verdict_line.h"

namespace kxstress::fleet {
namespace {

// One command runs per process, on the main thread.
std::optional<nlohmann::json> noted_report;
std::vector<std::pair<int, std::string>> noted_outcomes;

} // namespace

std::string write_metrics(const std::string& path, const nlohmann::json& report) {
  if (path.empty()) return "";
  std::string error;
  const auto view = read_report(report, error);
  if (!view) return fmt::format("cannot write the metrics to '{}': {}", path, error);
  const std::string why = write_file_atomically(path, prometheus_text(*view));
  return why.empty() ? "" : fmt::format("cannot write the metrics to '{}': {}", path, why);
}

void note_report(const nlohmann::json& report) { noted_report = report; }

std::string end_with_metrics(const std::string& prometheus, nlohmann::json report, int exit_code) {
  report["exit_code"] = exit_code;
  report["verdict"] = verdict_text(exit_code);
  report["passed"] = exit_code == kPassed;
  note_report(report);
  return write_metrics(prometheus, report);
}

void note_outcome(int exit_code, const std::string& message) { noted_outcomes.emplace_back(exit_code, message); }

std::string final_verdict(int exit_code, const std::string& command) {
  // A message noted with this very code says most (a report that could not
  // be written, a usage error); the report says more for everything else.
  for (const auto& [code, message] : noted_outcomes)
    if (code == exit_code && (code != kFailed || !noted_report)) return verdict_line(exit_code, message);
  if (noted_report) {
    std::string error;
    if (auto view = read_report(*noted_report, error)) {
      view->exit_code = exit_code;
      view->verdict = verdict_text(exit_code);
      return verdict_line(*view);
    }
  }
  if (!noted_outcomes.empty()) return verdict_line(exit_code, noted_outcomes.front().second);
  return verdict_line(exit_code, command);
}

} // namespace kxstress::fleet
