// kxstress plot SERIES [REPORT] -o FILE: the series of run, verify or screen
// (and that command's report, for the verdicts) as one HTML page.
#include <fmt/format.h>

#include "base/json_nesting.h"
#include "commands/commands.h"
#include "commands/end.h"
#include "platform/atomic_file.h"
#include "platform/input_file.h"
#include "platform/line_reader.h"
#include "report/plot_page.h"
#include "run/console.h"

namespace kxstress {
namespace {

constexpr size_t kMaxReportBytes = size_t(32) << 20;
constexpr size_t kMaxReportNesting = 32;

} // namespace

Outcome cmd_plot(const PlotArgs& a) {
  if (const std::string why = report_path_problem(a.html); !why.empty())
    return fail(kResource, fmt::format("cannot write the page to '{}': {}", a.html, why));
  if (same_file(a.html, a.series) || (!a.report.empty() && same_file(a.html, a.report)))
    return fail(kUsage, fmt::format("the page '{}' would replace its own input", a.html));
  // Read once, line by line, plain or gzip: a series of any length.
  LineReader series;
  if (const std::string why = series.open(a.series); !why.empty())
    return fail(kResource, fmt::format("cannot read the series '{}': {}", a.series, why));
  nlohmann::json report;
  if (!a.report.empty()) {
    const InputFile text = read_input_file(a.report, kMaxReportBytes);
    if (!text.error.empty())
      return fail(kResource, fmt::format("cannot read the report '{}': {}", a.report, text.error));
    if (json_nesting(text.text) > kMaxReportNesting)
      return fail(kUsage, fmt::format("'{}' is not a report (nested more than {} deep)", a.report, kMaxReportNesting));
    report = nlohmann::json::parse(text.text, nullptr, false);
    if (report.is_discarded() || !report.is_object() || report.value("schema", "") != "kxstress-report")
      return fail(kUsage, fmt::format("'{}' is not a kxstress report", a.report));
  }
  std::string error;
  const std::string page =
      plot_page([&](std::string& line, bool& last) { return series.next(line, last); }, report, error);
  if (!series.error().empty())
    return fail(kResource, fmt::format("cannot read the series '{}': {}", a.series, series.error()));
  if (!error.empty()) {
    // A report given where the series goes (plot r.json s.jsonl) is named as
    // one: read again whole, as a report is read, only when it fits one.
    if (const InputFile again = read_input_file(a.series, kMaxReportBytes);
        again.error.empty() && json_nesting(again.text) <= kMaxReportNesting) {
      const auto j = nlohmann::json::parse(again.text, nullptr, false);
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
