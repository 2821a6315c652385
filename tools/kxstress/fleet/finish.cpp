/*
 * Settles a command's last output and its exit code. Both failure paths in finish_command use
 * graver to decide which code survives, and finish_without_report when the failure itself must be
 * the verdict.
 */
#include "finish.h"

#include <fmt/format.h>

#include "atomic_file.h"
#include "prometheus.h"
#include "report_view.h"
#include "verdict.h"

namespace kxstress::fleet {

// Codes outside 0 to 6 rank with code 1, and a tie returns a. For graver(1, 3) the ranks are 5 and
// 2, so 1 stays.
int graver(int a, int b) {
  static constexpr int rank[] = {0, 5, 6, 2, 1, 4, 3}; // by code 0..6: higher is graver
  const auto r = [](int c) { return c >= 0 && c <= 6 ? rank[c] : 5; };
  return r(a) >= r(b) ? a : b;
}

int finish_command(const nlohmann::json& report, int exit_code, const FinishOptions& o) {
  std::string error;
  const auto view = read_report(report, error);
  if (!view) { // the tool's own report: cannot happen unless the two drift apart
    fmt::print(stderr, "kxstress: {}\n", error);
    return finish_without_report(graver(exit_code, 3), error, o.json_on_stdout);
  }
  if (!o.prometheus.empty() && !write_file_atomically(o.prometheus, prometheus_text(*view), error)) {
    fmt::print(stderr, "kxstress: {}\n", error);
    const int code = graver(exit_code, 3);
    // When 3 holds, the verdict line names the write failure; under a graver code the report's own
    // verdict is still printed.
    if (code == 3) return finish_without_report(code, error, o.json_on_stdout);
    exit_code = code;
  }
  print_verdict(verdict_line(*view), o.json_on_stdout);
  return exit_code;
}

int finish_without_report(int exit_code, const std::string& message, bool json_on_stdout) {
  print_verdict(verdict_line(exit_code, message), json_on_stdout);
  return exit_code;
}

} // namespace kxstress::fleet
