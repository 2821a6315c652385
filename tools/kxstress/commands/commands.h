// The commands behind the command line. Each returns its outcome, whose
// exit code and verdict line main prints last.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/outcome.h"
#include "run/judge.h"

namespace kxstress {

// json: "" when no report was asked for, "-" for stdout, else a file.
struct InfoArgs {
  std::string json;
};

struct RunArgs {
  std::string workload = "auto", cpus = "all", duration = "1m", memory, pattern = "mixed", json;
  std::string verify_interval = "5s";
  std::string load = "stress";    // or "checks": the checks back to back are the load
  bool verify = true;             // checks interleaved unless --no-verify
  std::string generic_option;     // "--pattern" when given: it needs the generic workload
  unsigned retests = 3;           // with --verify: passes repeated on a CPU after a wrong answer
  std::string prometheus;         // --prometheus FILE, "" for none
  std::optional<double> max_temp; // degrees Celsius: stop the run above it
  std::string series;             // --series FILE ("-" for stdout), "" for none
  std::string oom_score_adj;      // --oom-score-adj: "" raises it to 500, "keep", or a number
  bool verbose = false;           // the summary's detail: each check's throughput, the references
};

struct VerifyArgs {
  std::string cpus = "all";
  unsigned rounds = 5;
  bool quick = false; // the health check: one round
  std::string json;
  unsigned retests = 3;
  std::vector<Check> checks; // empty: every check this processor has (tests pass their own)
  std::string prometheus;
  std::vector<std::string> only;  // --check NAME: these catalogue checks only
  int64_t seed = -1;              // --seed N: every pass from seed N (-1: the rotation)
  std::string memory;             // -m: the memory check's total across the CPUs; "" for what the process may use
  std::optional<double> max_temp; // degrees Celsius: stop after the round under way above it
  std::string series;             // --series FILE ("-" for stdout), "" for none
  std::string oom_score_adj;      // --oom-score-adj: "" raises it to 500, "keep", or a number
  bool verbose = false;           // the summary's detail: each check's throughput, the references
};

// Screen: one physical core at a time (run/screen.h).
struct ScreenArgs {
  std::string cpus = "all", duration = "10s", total, state, json;
  std::string smt = "each"; // --smt: "each", "1" or "2"
  bool smt_given = false;   // --smt on the command line (a state started with 1 resumes without it)
  unsigned retests = 3;
  bool heat = false;              // the same as --conditions heat
  std::string conditions;         // --conditions: "idle,heat,steps", "all"; "" for idle
  bool status = false;            // --status: print the state file's progress, run nothing
  std::string prometheus;         // --prometheus FILE, "" for none
  std::string memory;             // -m: the memory check's total across the CPUs; "" for what the process may use
  std::optional<double> max_temp; // degrees Celsius: stop the screening above it
  std::string series;             // --series FILE ("-" for stdout), "" for none
  std::string oom_score_adj;      // --oom-score-adj: "" raises it to 500, "keep", or a number
};

// kxstress merge: many hosts' reports judged together.
struct MergeArgs {
  std::vector<std::string> reports; // files, or directories of *.json reports
  std::string since;                // "" for none; a UTC time or a duration back from now ("24h", "7d")
  std::string json;                 // "" for none, "-" for stdout
};

// kxstress plot: a series (and its report) as one self-contained HTML page.
struct PlotArgs {
  std::string series, report, html;
};

Outcome cmd_info(const InfoArgs& a);
Outcome cmd_run(const RunArgs& a);
Outcome cmd_verify(const VerifyArgs& a);
Outcome cmd_screen(const ScreenArgs& a);
Outcome cmd_merge(const MergeArgs& a);
Outcome cmd_plot(const PlotArgs& a);

} // namespace kxstress
