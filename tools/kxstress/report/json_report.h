// What a command reports: the table on the terminal and the JSON document.
#pragma once
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "report/exit_status.h"
#include "run/stress.h"

namespace kxstress {

// What the outcome of a run or verify says about the exit code. A run
// without a single thread never passes.
Conditions conditions_of(const RunOutcome& o);

// A thread that had less than this share of its CPU's time (another
// process took the rest) is named with a warning: it was not stressed.
constexpr double kMinCpuShare = 0.9;
// Its share when that is short; nullopt when it had enough, ran under a
// second (too short to tell) or its CPU time was not measured.
std::optional<double> short_cpu_share(const ThreadResult& t);

// A CPU whose checked passes ran below this share of the median CPU's rate
// is named with a warning: slower than its peers is itself a sign (unless it
// was short of its CPU, which has its own warning).
constexpr double kSlowRatio = 0.8;
std::optional<double> slow_ratio(const ThreadResult& t);

// Each CPU's speed (its throughput against the median CPU's on the same
// checks) as many to a line as 80 columns take ("  12: 1.00"); nothing when
// no CPU ran a timed check.
void print_throughput(std::FILE* out, const std::vector<ThreadResult>& threads);

// Within 80 columns: the per-thread table, the findings, a line per kind of
// warning naming its CPUs, and the verdict line. `verbose` adds each
// check's throughput, the references, the memory swept and the telemetry
// sources that are missing.
void print_summary(std::FILE* out, const Machine& m, const RunOutcome& o, const char* command, int exit_code,
                   bool verbose = false);

// "memory check: 14.2 GiB verified, shrunk from 19.0 GiB to 11.0 GiB under
// memory pressure at 12 s" when the memory check gave memory back, else "".
std::string memory_shrink_line(const RunOutcome& o);

// Every setting a command ran with; what does not apply stays empty or null.
struct ReportContext {
  std::string command; // "info", "run", "verify"
  std::vector<Workload> workloads;
  std::vector<unsigned> cpus;
  uint64_t duration_ms = 0;
  bool verify = false;
  std::string load; // "stress" (checks interleaved, if any) or "checks" (the checks are the load); "" for info
  std::optional<uint64_t> verify_interval_ms;
  std::optional<unsigned> rounds;
  std::string pattern;
  uint64_t memory_bytes = 0;
  std::optional<double> max_temp_c;
  std::string series;   // --series: "-" or the file; "" for none
  bool verbose = false; // --verbose: the summary's detail (the terminal only; the report has it all)
  std::chrono::system_clock::time_point started_at, ended_at;
};

// The report, version 2 (report.schema.json).
nlohmann::json json_report(const Machine& m, const RunOutcome& o, const ReportContext& ctx, int exit_code);

nlohmann::json json_machine(const Machine& m);

// The worker processes the run was done in (null when in-process), and
// each one lost, as the supervisor classified it.
nlohmann::json json_workers(const RunOutcome& o);

// Where and from what this binary was built: "" when unknown.
const char* build_id();

} // namespace kxstress
