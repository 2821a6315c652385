// kxstress plot SERIES [REPORT] -o FILE: the series of run, verify or screen
// (and that command's report, for the verdicts) as one HTML page.
#include <fmt/format.h>

#include "base/json_nesting.h"
#include "commands/commands.h"
#include "commands/end.h"
#include "platform/atomic_file.h"
#include "platform/input_file.h"
#include "report/plot_page.h"
#include "run/console.h"

namespace kxstress {
namespace {

// A day's series of a large machine fits; a longer one is cut first (tail -n).
constexpr size_t kMaxSeriesBytes = size_t(1) << 30;
constexpr size_t kMaxReportBytes = size_t(32) << 20;
constexpr size_t kMaxReportNesting = 32;

} // namespace

Outcome cmd_plot(const PlotArgs& a) {
  if (const std::string why = report_path_problem(a.html); !why.empty())
    return fail(kResource, fmt::format("cannot write the page to '{}': {}", a.html, why));
  if (same_file(a.html, a.series) || (!a.report.empty() && same_file(a.html, a.report)))
    return fail(kUsage, fmt::format("the page '{}' would replace its own input", a.html));
  const InputFile series = read_input_file(a.series, kMaxSeriesBytes);
  if (!series.error.empty())
    return fail(kResource, fmt::format("cannot read the series '{}': {}", a.series, series.error));
  PlotInput in{series.text, nullptr};
  if (!a.report.empty()) {
    const InputFile report = read_input_file(a.report, kMaxReportBytes);
    if (!report.error.empty())
      return fail(kResource, fmt::format("cannot read the report '{}': {}", a.report, report.error));
    if (json_nesting(report.text) > kMaxReportNesting)
      return fail(kUsage, fmt::format("'{}' is not a report (nested more than {} deep)", a.report, kMaxReportNesting));
    in.report = nlohmann::json::parse(report.text, nullptr, false);
    if (in.report.is_discarded() || !in.report.is_object() || in.report.value("schema", "") != "kxstress-report")
      return fail(kUsage, fmt::format("'{}' is not a kxstress report", a.report));
  }
  std::string error;
  const std::string page = plot_page(in, error);
  if (!error.empty()) {
    // A report given where the series goes (plot r.json s.jsonl) is named as one.
    if (json_nesting(series.text) <= kMaxReportNesting) {
      const auto j = nlohmann::json::parse(series.text, nullptr, false);
      if (j.is_object() && j.value("schema", "") == "kxstress-report")
        return fail(kUsage, fmt::format("'{}' is a report (--json), not a series (--series): give the series first, "
                                        "then the report",
                                        a.series));
    }
    return fail(kUsage, fmt::format("{}: {}", a.series, error));
  }
  if (const std::string why = write_file_atomically(a.html, page); !why.empty())
    return fail(kResource, fmt::format("cannot write the page to '{}': {}", a.html, why));
  say(stdout, "kxstress plot: wrote {} ({} bytes)\n", a.html, page.size());
  Outcome o;
  o.command = "plot";
  o.verdict_from_report = false;
  o.detail(kPassed, fmt::format("plot wrote {}", a.html));
  return o;
}

} // namespace kxstress
