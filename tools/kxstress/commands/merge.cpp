// kxstress merge REPORT...: reads the reports (files, or directories whose
// *.json files are read), prints the fleet table, optionally writes the
// same as JSON, and ends with the verdict line.
#include "commands/commands.h"
#include "commands/end.h"
#include "run/console.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/json_nesting.h"
#include "base/utc_time.h"
#include "fleet/merge.h"
#include "platform/input_file.h"

namespace kxstress {
namespace {

using namespace fleet;

// "2026-12-30T00:00:00Z", or a duration back from now: a whole number and
// one of s, m, h, d ("36h", "7d").
std::optional<double> parse_since(const std::string& text, double now) {
  if (auto t = parse_utc(text)) return t;
  if (text.size() < 2) return std::nullopt;
  const char unit = text.back();
  const double scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
  const std::string number = text.substr(0, text.size() - 1);
  if (scale == 0 || number.size() > 9 ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return now - std::stod(number) * scale;
}

// A report is tens of KiB; a fleet's largest well under this.
constexpr size_t kMaxReportBytes = size_t(32) << 20;
constexpr size_t kMaxReportNesting = 32;

// A regular file, read without blocking and bounded in size. What a file
// holds is never echoed unless it is a report: the parser's "last read"
// could show the first line of a root-only file a link points at.
ReportInput read_input(const std::string& path) {
  ReportInput in{path, std::nullopt, ""};
  const InputFile f = read_input_file(path, kMaxReportBytes);
  if (!f.error.empty()) {
    in.read_error = fmt::format("cannot be read: {}", f.error);
    return in;
  }
  if (json_nesting(f.text) > kMaxReportNesting) {
    in.read_error = fmt::format("not a report (nested more than {} deep)", kMaxReportNesting);
    return in;
  }
  try {
    in.document = nlohmann::json::parse(f.text);
  } catch (const nlohmann::json::parse_error& e) {
    in.read_error = fmt::format("not JSON (at byte {})", e.byte);
  } catch (const nlohmann::json::exception&) {
    in.read_error = "not JSON";
  }
  return in;
}

} // namespace

Outcome cmd_merge(const MergeArgs& o) {
  const double now = now_utc();
  std::optional<double> since;
  if (!o.since.empty()) {
    since = parse_since(o.since, now);
    if (!since)
      return fail(kUsage, fmt::format("--since '{}' is neither a UTC time (2026-12-30T00:00:00Z) nor a duration "
                                      "back from now (36h, 7d)",
                                      o.since));
  }
  const Destinations dest{o.json, "", {}, ""};
  int code = 0;
  if (const std::string msg = destinations_problem(dest, code); !msg.empty()) return fail(code, msg);
  std::vector<ReportInput> inputs;
  for (const std::string& path : o.reports) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      // Every *.json entry is read on its own: one that is a link loop, a
      // FIFO or unreadable is refused alone, never the whole directory.
      std::vector<std::string> files;
      std::filesystem::directory_iterator it(path, ec), end;
      if (ec) inputs.push_back({path, std::nullopt, fmt::format("cannot be read: {}", ec.message())});
      for (; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".json") files.push_back(it->path().string());
      std::sort(files.begin(), files.end());
      for (const std::string& f : files) inputs.push_back(read_input(f));
    } else {
      inputs.push_back(read_input(path));
    }
  }
  const Fleet fleet = merge_reports(inputs, since, now);
  std::FILE* out = o.json == "-" ? stderr : stdout;
  say(out, "{}", fleet_table(fleet));
  // The fleet's own verdict; a fleet report that cannot be written adds a
  // resource problem, which a bad host still outranks.
  Outcome end;
  end.command = "merge";
  const int merged = fleet.exit_code();
  if (merged != kPassed) set_condition(end.conditions, merged);
  end.detail(merged, fleet_verdict_detail(fleet));
  end.report = fleet_json(fleet);
  end.stamped = false;
  end.verdict_from_report = false;
  return end_command(std::move(end), dest);
}

} // namespace kxstress
