// The one end of every command: what it found, built once, before anything
// is written. The writers (the report, the metrics, the summary, the
// verdict line) all read the same value, and a writer that fails adds its
// problem here first, so the exit code, the report and the verdict line
// always agree.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "report/exit_status.h"

namespace kxstress {

struct Outcome {
  std::string command; // "info", "run", "verify", "screen", "merge"
  Conditions conditions;
  // What went wrong, each with the exit code it leads to, in the order found;
  // the verdict line's detail when its code is the final one.
  std::vector<std::pair<int, std::string>> problems;
  // The document the writers put out (null: none). A kxstress report carries
  // its exit code, verdict word and passed flag, stamped by the writers.
  nlohmann::json report;
  bool stamped = true;
  // The verdict line's detail comes from the report (run, verify, screen);
  // otherwise it is the command's name or its problem (info).
  bool verdict_from_report = true;

  int exit_code() const { return kxstress::exit_code(conditions); }

  // Notes a problem and sets the condition its code stands for.
  Outcome& problem(int code, std::string message);
  // Notes the detail of an outcome without a report (merge's verdict).
  Outcome& detail(int code, std::string message) {
    problems.emplace_back(code, std::move(message));
    return *this;
  }
};

// Sets the condition an exit code stands for (nothing for 0).
void set_condition(Conditions& c, int exit_code);

// The report's exit_code, verdict and passed, as the outcome holds now.
void stamp(nlohmann::json& report, int exit_code);

// The verdict line for the outcome's final exit code.
std::string verdict_line(const Outcome& o);

} // namespace kxstress
