// What every command that produced a report does last: the metrics file
// when asked, then the one-line verdict. One call at the end of run and
// verify keeps their code free of the fleet outputs.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace kxstress::fleet {

struct FinishOptions {
  std::string prometheus;      // --prometheus FILE, "" for none
  bool json_on_stdout = false; // --json -: the verdict goes to stderr
};

// Writes the metrics (atomically) and prints the verdict; returns the exit
// code, which a metrics file that cannot be written raises to 3 unless a
// graver code already holds.
int finish_command(const nlohmann::json& report, int exit_code, const FinishOptions& o);

// For a command that stops before it has a report: the verdict line alone.
int finish_without_report(int exit_code, const std::string& message, bool json_on_stdout);

// The graver of two exit codes, in the documented precedence 2, 1, 5, 6, 3, 4, 0.
int graver(int a, int b);

} // namespace kxstress::fleet
