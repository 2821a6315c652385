// Cycle mode, the find-the-bad-core workflow: one physical core at a time,
// with one or both of its hardware threads, every check in turn, while the
// other CPUs stay idle (so the core under test reaches its highest clock) or
// run the library's stress for heat. With a state file, progress survives a
// crash: the core that was under test when the machine hung or rebooted is
// reported as suspect, and the same command goes on with the next core.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/workloads.h"
#include "run/judge.h"

namespace kxstress {

struct PhysicalCore {
  int package = -1, core = -1;
  std::string core_type;
  std::vector<unsigned> cpus; // the hardware threads under test, first thread first
};

// The physical cores among `cpus`, in order, each with up to `smt` of its
// selected threads.
std::vector<PhysicalCore> physical_cores(const Machine& m, const std::vector<unsigned>& cpus, unsigned smt);

enum class CoreVerdict { Passed, WrongAnswer, Suspect };
const char* verdict_name(CoreVerdict v); // "passed", "wrong answer", "suspect"

struct CoreResult {
  PhysicalCore core;
  CoreVerdict verdict = CoreVerdict::Passed;
  uint64_t passes = 0, wrong = 0;
  unsigned retests = 0, reproduced = 0; // over the checks that went wrong
  std::string suspect_check;            // suspect: what ran when it stopped
  std::string suspect_since;            // suspect: when that began (UTC)
  std::vector<Failure> failures;
  // Passes judged per CPU and check (retests included); empty for a core
  // whose result came back from the state file.
  std::map<unsigned, std::map<std::string, uint64_t>> checks;
};

struct CycleConfig {
  std::vector<unsigned> cpus; // the CPUs to screen
  unsigned smt = 1;
  uint64_t per_core_ms = 10000;
  std::optional<Workload> heat; // stress the other CPUs with this run while a core is under test
  std::vector<unsigned> heat_cpus;
  unsigned retests = 3;
  std::string state_path; // empty: no crash-safe progress
  std::vector<Check> checks;
  // Polled with the interrupt (the temperature limit): the core under test
  // is left unjudged, as on an interrupt, and the screening ends.
  std::function<bool()> stop_early;
};

struct CycleOutcome {
  std::vector<CoreResult> cores; // judged so far, in order
  std::vector<CoreResult> resumed_from_state;
  bool interrupted = false, stopped_early = false;
  std::string usage_error, resource_error;
  double elapsed_seconds = 0;
};

// Called as each core begins (result empty) and ends.
using CycleProgress = std::function<void(const PhysicalCore&, size_t index, size_t total, const CoreResult* result)>;

CycleOutcome run_cycle(const Machine& m, const CycleConfig& c, const CycleProgress& progress);

} // namespace kxstress
