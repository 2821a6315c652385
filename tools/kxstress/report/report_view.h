// One reading of a kxstress report, version 1 or 2, with every field the
// fleet outputs need in one shape: the verdict line, the Prometheus metrics
// and the merge all read reports through it, so a change of the report
// touches one file.
#pragma once
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kxstress::fleet {

// The report versions this build reads.
constexpr int kOldestReport = 1, kNewestReport = 2;

struct Place {
  int cpu = -1; // -1: not tied to one CPU
  int package = -1, core = -1;
};

struct FailureView {
  Place place;
  std::string workload;
  std::string finding;                // "WRONG ANSWER", "CRASH", "HANG"; "" in older reports
  std::string signal;                 // a crash: "SIGSEGV", ...
  std::string fault_address;          // a crash: where, in hex
  std::optional<double> hang_seconds; // a hang: how long the pass ran
  int retests = 0, reproduced = 0;    // retests after the first wrong answer, and how many went wrong again
  // Coherence across CPUs: the CPUs whose pass went wrong together and
  // "named" (place is the member named) or "not split"; "" elsewhere.
  std::vector<int> pair;
  std::string split;
};

struct ThreadView {
  Place place;
  std::string status; // "ok" or the run status that went wrong
  std::string pin_error;
  uint64_t check_rounds = 0;
  std::map<std::string, uint64_t> checks; // checks run per workload
};

struct HardwareErrorView {
  std::string kind; // "mce", "dfr", "edac_ce", "edac_ue"
  Place place;
  std::string controller, dimm;
  uint64_t count = 0;
};

struct TelemetryCpuView {
  Place place;
  std::optional<double> max_temp_c;
  std::optional<uint64_t> throttle_events, mce, dfr;
};

// A package's hottest reading and its power over the run; each absent where
// the report has none.
struct PackageView {
  int package = -1;
  std::optional<double> max_temp_c, mean_watts, max_watts, dram_mean_watts, dram_max_watts;
};

// One EDAC controller's (dimm empty) or DIMM's errors over the run.
struct MemoryView {
  std::string controller, dimm, label;
  uint64_t ce = 0, ue = 0;
};

// Where a run stopped at --max-temp.
struct TemperatureLimitView {
  Place place; // cpu -1 when the reading was a package's
  double limit_c = 0, celsius = 0, seconds = 0;
  std::string sensor;    // the driver's name: "Tctl", "Core 4"; empty in older reports
  std::vector<int> cpus; // a core's sensor: that core's CPUs (from the machine's topology)
};

// One physical core a screen judged.
struct CoreView {
  Place place; // cpu: its first hardware thread
  std::vector<int> cpus;
  std::string verdict;       // "passed", "wrong answer", "suspect"
  std::string suspect_check; // suspect: what ran when it stopped
  std::string suspect_cause; // suspect: "reboot", "interrupted twice"; "" unknown (older reports)
  std::string interrupted;   // the check it was under when killed from outside (it was retested); "" none
};

struct ReportView {
  int version = 0;
  std::string command;
  std::string hostname, kernel, os; // empty in version 1
  std::string processor, vendor, family, model, stepping, microcode;
  std::optional<double> started_at, ended_at; // seconds since the epoch
  double duration_seconds = 0;
  std::string verdict; // "PASSED", "FAILED", "HARDWARE ERRORS", ...
  int exit_code = 0;
  std::string sysfs_root; // a run blinded by KXSTRESS_SYSFS_ROOT: the tree it read
  unsigned cpus = 0;      // CPUs the command covered
  bool checked = true;    // false: a run with --no-verify, which judged nothing
  bool interrupted = false;
  std::vector<std::string> checked_workloads;
  std::vector<ThreadView> threads;
  std::vector<FailureView> failures;
  std::vector<HardwareErrorView> hardware_errors;
  bool telemetry = false; // the report carries a telemetry section
  // Each telemetry source by name ("machine_checks", "temperatures", ...; a
  // report's former names read as these): available or not.
  std::map<std::string, bool> sources;
  std::vector<TelemetryCpuView> telemetry_cpus;
  std::vector<PackageView> packages; // by package number
  std::vector<MemoryView> memory;    // every controller and DIMM EDAC lists; empty in older reports
  std::vector<CoreView> cores;       // screen only
  std::optional<TemperatureLimitView> temperature_limit;
};

// Reads a parsed report. Fails, with a one-line reason, on a document that
// is not a kxstress report or is of a version this build does not know.
std::optional<ReportView> read_report(const nlohmann::json& j, std::string& error);

} // namespace kxstress::fleet
