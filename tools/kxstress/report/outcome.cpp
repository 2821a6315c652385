/*
 * Keeps an outcome's conditions, report and verdict line on one exit code. Noting a problem sets a
 * condition and nothing here clears one; verdict_line takes the code as it stands when called, so
 * problems must be noted before it.
 */
#include "report/outcome.h"

#include "report/report_view.h"
#include "report/verdict_line.h"

namespace kxstress {

void set_condition(Conditions& c, int exit_code) {
  switch (exit_code) {
  case kUsage:
    c.usage = true;
    break;
  case kFailed:
    c.failed = true;
    break;
  case kHardwareErrors:
    c.hardware_errors = true;
    break;
  case kTemperatureLimit:
    c.temperature_limit = true;
    break;
  case kResource:
    c.resource = true;
    break;
  case kInterrupted:
    c.interrupted = true;
    break;
  default:
    break;
  }
}

Outcome& Outcome::problem(int code, std::string message) {
  set_condition(conditions, code);
  problems.emplace_back(code, std::move(message));
  return *this;
}

void stamp(nlohmann::json& report, int exit_code) {
  report["exit_code"] = exit_code;
  report["verdict"] = verdict_text(exit_code);
  report["passed"] = exit_code == kPassed;
}

std::string verdict_line(const Outcome& o) {
  const int code = o.exit_code();
  const bool has_report = o.report.is_object() && o.stamped && o.verdict_from_report;
  // A problem noted with this very code says most (a report that could not
  // be written, a usage error); the report says more for a wrong answer.
  for (const auto& [c, message] : o.problems)
    if (c == code && (c != kFailed || !has_report)) return fleet::verdict_line(code, message);
  if (has_report) {
    // Stamps a copy, so the line is read with the final code while the outcome's own report stays
    // as it was. If the copy cannot be read as a report, the first problem, or else the command's
    // name, gives the detail.
    nlohmann::json stamped = o.report;
    stamp(stamped, code);
    std::string error;
    if (auto view = fleet::read_report(stamped, error)) return fleet::verdict_line(*view);
  }
  if (!o.problems.empty()) return fleet::verdict_line(code, o.problems.front().second);
  return fleet::verdict_line(code, o.command);
}

} // namespace kxstress
