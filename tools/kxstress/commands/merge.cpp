#include "commands/merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "base/utc_time.h"
#include "commands/end.h"
#include "fleet/merge.h"
#include "platform/atomic_file.h"
#include "report/exit_status.h"

namespace kxstress::fleet {
namespace {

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

int run_merge(const MergeOptions& o) {
  const bool json_on_stdout = o.json == "-";
  const double now = now_utc();
  std::optional<double> since;
  if (!o.since.empty()) {
    since = parse_since(o.since, now);
    if (!since) {
      const std::string error = fmt::format("--since '{}' is neither a UTC time (2026-12-30T00:00:00Z) nor a duration "
                                            "back from now (36h, 7d)",
                                            o.since);
      fmt::print(stderr, "kxstress: {}\n", error);
      note_outcome(kUsage, error);
      return kUsage;
    }
  }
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
  std::FILE* out = json_on_stdout ? stderr : stdout;
  fmt::print(out, "{}", fleet_table(fleet));
  std::fflush(out);
  const int merged = fleet.exit_code();
  Conditions cond;
  cond.failed = merged == kFailed;
  cond.hardware_errors = merged == kHardwareErrors;
  cond.resource = merged == kResource;
  note_outcome(merged, fleet_verdict_detail(fleet));
  if (json_on_stdout) {
    std::cout << fleet_json(fleet).dump(2) << "\n" << std::flush;
  } else if (!o.json.empty()) {
    if (const std::string why = write_file_atomically(o.json, fleet_json(fleet).dump(2) + "\n"); !why.empty()) {
      const std::string error = fmt::format("cannot write the fleet report to '{}': {}", o.json, why);
      fmt::print(stderr, "kxstress: {}\n", error);
      note_outcome(kResource, error);
      cond.resource = true;
    }
  }
  const int code = exit_code(cond);
  return code;
}

} // namespace kxstress::fleet
