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
#include <fstream>

#include "base/utc_time.h"
#include "fleet/merge.h"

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

ReportInput read_input(const std::string& path) {
  ReportInput in{path, std::nullopt, ""};
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    in.read_error = "cannot be read";
    return in;
  }
  try {
    in.document = nlohmann::json::parse(f);
  } catch (const nlohmann::json::exception& e) {
    in.read_error = fmt::format("not JSON ({})", e.what());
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
  const Destinations dest{o.json, "", {}};
  int code = 0;
  if (const std::string msg = destinations_problem(dest, code); !msg.empty()) return fail(code, msg);
  std::vector<ReportInput> inputs;
  for (const std::string& path : o.reports) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      std::vector<std::string> files;
      for (const auto& e : std::filesystem::directory_iterator(path, ec))
        if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path().string());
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
