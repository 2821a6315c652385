#include "commands/end.h"

#include <fmt/format.h>

#include "fleet/prometheus.h"
#include "platform/atomic_file.h"
#include "run/console.h"

namespace kxstress {
namespace {

// The report as text. Bytes that are not UTF-8 (a host name, a DMI string)
// are replaced, never a reason to lose the report.
std::string report_text(const nlohmann::json& report) {
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

struct Writer {
  const char* what;
  bool rewritable; // a file, replaced atomically: may be written again with the final exit code
  std::function<std::string(const nlohmann::json& report)> write; // "" or the message
  bool failed = false;
  int written_with = -1; // the exit code the last successful write carried
};

std::vector<Writer> writers_for(const Outcome& o, const Destinations& d) {
  std::vector<Writer> w;
  if (o.report.is_null()) return w;
  if (!d.json.empty() && d.json != "-")
    w.push_back({"report", true, [path = d.json](const nlohmann::json& r) {
                   const std::string why = write_file_atomically(path, report_text(r));
                   return why.empty() ? "" : fmt::format("cannot write the report to '{}': {}", path, why);
                 }});
  if (!d.prometheus.empty())
    w.push_back(
        {"metrics", true, [path = d.prometheus](const nlohmann::json& r) { return fleet::write_metrics(path, r); }});
  // Last: what went to stdout cannot be taken back.
  if (d.json == "-")
    w.push_back({"report on stdout", false, [](const nlohmann::json& r) {
                   const std::string text = report_text(r);
                   print_guarded(stdout, [&] { std::fwrite(text.data(), 1, text.size(), stdout); });
                   const std::string why = claim_stdout_error();
                   return why.empty() ? "" : "cannot write the report to standard output: " + why;
                 }});
  return w;
}

} // namespace

std::string destinations_problem(const Destinations& d, int& code) {
  code = kResource;
  if (d.json == "-" && d.series == "-") {
    code = kUsage;
    return "the report and the series cannot both go to standard output (--json - and --series -)";
  }
  std::vector<std::pair<const char*, std::string>> files;
  if (!d.json.empty() && d.json != "-") files.emplace_back("the report", d.json);
  if (!d.series.empty() && d.series != "-") files.emplace_back("the series", d.series);
  if (!d.prometheus.empty()) files.emplace_back("the metrics", d.prometheus);
  for (const std::string& p : d.others)
    if (!p.empty()) files.emplace_back("the state", p);
  for (size_t i = 0; i < files.size(); ++i)
    for (size_t j = i + 1; j < files.size(); ++j)
      if (same_file(files[i].second, files[j].second)) {
        code = kUsage;
        return fmt::format("{} and {} name the same file ('{}' and '{}')", files[i].first, files[j].first,
                           files[i].second, files[j].second);
      }
  for (const auto& [what, path] : files)
    if (const std::string why = report_path_problem(path); !why.empty())
      return fmt::format("cannot write {} to '{}': {}", what, path, why);
  return {};
}

Outcome end_command(Outcome o, const Destinations& d, const std::function<void(int)>& summary) {
  o.conditions.resource |= stdout_failed(); // the status output was lost: the report says so too
  std::vector<Writer> writers = writers_for(o, d);
  std::vector<std::string> failures;
  // Each round writes with the exit code as it stands; a failure changes it,
  // and the next round rewrites the files that carry an older one. Resource
  // is the only condition a writer adds, so two rounds settle it.
  for (int round = 0; round < 3; ++round) {
    bool changed = false;
    for (Writer& w : writers) {
      const int code = o.exit_code();
      if (w.failed || w.written_with == code || (w.written_with >= 0 && !w.rewritable)) continue;
      if (o.stamped) stamp(o.report, code); // in place: a long run's report is megabytes
      if (const std::string why = w.write(o.report); !why.empty()) {
        w.failed = true;
        o.problem(kResource, why);
        failures.push_back(why);
        changed |= o.exit_code() != code;
      } else {
        w.written_with = code;
      }
    }
    if (!changed) break;
  }
  if (summary) summary(o.exit_code());
  for (const std::string& why : failures) say(stderr, "kxstress: {}\n", why);
  return o;
}

Outcome fail(int code, const std::string& message) {
  say(stderr, "kxstress: {}\n", message);
  Outcome o;
  o.problem(code, message);
  return o;
}

} // namespace kxstress
