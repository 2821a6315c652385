// The stress run: one pinned thread per selected CPU, each with its own
// buffer and flag, all ended together on time or on interrupt, with
// checks against the references interleaved when asked.
#pragma once
#include <kx.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/memory_budget.h"
#include "platform/workloads.h"
#include "run/judge.h"
#include "run/memory_watch.h"

namespace kxstress::telemetry {
class Session;
}

namespace kxstress {

struct RunConfig {
  std::vector<unsigned> cpus;
  std::vector<Workload> rotation; // one entry unless --workload all
  std::vector<Check> checks;      // judged with --verify, every round
  uint64_t duration_ms = 0;       // 0: until interrupted
  uint64_t memory_bytes = 0;      // per thread, for the generic run
  uint32_t pattern = 0;
  bool verify = false;
  // The checks are the load: every thread runs them back to back and no
  // library run, so the whole duration is judged (implies verify).
  bool checks_as_load = false;
  uint64_t slice_ms = 5000;         // rotation and check interval
  unsigned retests = 3;             // per failing CPU and check, at the end
  std::function<bool()> stop_early; // polled with the interrupt: the temperature limit
};

struct ThreadResult {
  unsigned cpu = 0;
  std::string pin_error; // empty when pinned
  Workload last = Workload::Generic;
  std::vector<Workload> workloads;         // each workload run, in the order first run
  std::map<Workload, std::string> results; // each workload's last result, as text
  KX_RunStatus status = KX_Ok;             // first non-Ok status seen, else Ok
  std::string result;                      // the last run's result, as text
  uint64_t runs = 0;
  double cpu_seconds = 0, wall_seconds = 0;
  bool cpu_time_known = true; // false where cpu_seconds was not measured (screen)
  double judged_seconds = 0;  // of wall_seconds, inside checked passes
  unsigned rounds_passed = 0, rounds_failed = 0;
  std::map<std::string, uint64_t> checks; // passes judged per check, retests included
  // Of the checked passes it ran (the library's runs report no count of
  // their work): results per second and GB/s moved; none when no such
  // pass ran.
  Throughput throughput;
};

// A worker process that ended without its final summary (supervise/): how
// the supervisor classified the end, and whom it names.
struct WorkerLoss {
  std::string classification;  // "CRASH", "HANG", "RESOURCE", "INTERRUPTED"
  std::string signal;          // "SIGSEGV", ...; "" for none (a hang, an exit)
  std::vector<unsigned> cpus;  // the CPUs that were inside passes
  std::optional<unsigned> cpu; // the CPU blamed (CRASH, HANG), else none
  std::string check;           // its pass: the check and the seed
  std::optional<unsigned> seed;
  uint64_t memory_bytes = 0; // resident when last seen
  std::string detail;        // the sentence the report and stderr give
};

struct RunOutcome {
  std::vector<ThreadResult> threads;
  std::vector<Failure> failures;     // the first few per CPU and check
  uint64_t wrong_answers = 0;        // all of them
  std::vector<Check> checks;         // what was judged, with the references
  std::map<std::string, Vote> votes; // extra evidence per check
  double elapsed_seconds = 0;
  bool checked = true; // false: run --no-verify judged nothing
  bool interrupted = false;
  std::string resource_error;                          // a buffer or a thread the system refused
  bool started = false;                                // threads were started: there are results to report
  std::shared_ptr<const telemetry::Session> telemetry; // null when none was sampled
  // The memory check: bytes of its chunks filled and swept in full at least
  // once, the total asked for (its share times the CPUs), and MemAvailable
  // when it was sized.
  uint64_t memory_checked = 0, memory_share = 0, memory_available = 0, memory_requested = 0;
  MemoryRoom memory_room;                    // what the process could use when the check was sized
  std::optional<MemoryShrink> memory_shrink; // the check gave memory back while it ran
  std::optional<int> oom_score_adj;          // in effect while the threads ran; none where unknown
  // The worker processes the work ran in (0: in-process), and those lost.
  unsigned workers = 0;
  std::vector<WorkerLoss> worker_losses;
};

// The share of the threads' wall time spent inside checked passes, or
// nullopt when no thread ran.
std::optional<double> judged_fraction(const std::vector<ThreadResult>& threads);

// Records that a thread ran `w` and what it left, keeping each name once.
void note_result(ThreadResult& r, Workload w, std::string text);

// Sets each thread's throughput from the work done on its CPU since `before`.
void note_throughput(std::vector<ThreadResult>& threads, const std::map<unsigned, CpuWork>& before);

// Progress for the status line: elapsed seconds, threads running, and check
// rounds that every thread has completed.
using Progress = std::function<void(double elapsed, unsigned running, uint64_t rounds)>;

// Progress of verify: rounds done of all.
using RoundProgress = std::function<void(unsigned done, unsigned rounds)>;

RunOutcome run_stress(const Machine& m, const RunConfig& c, const Progress& progress);

// kxstress verify: `rounds` check rounds on every CPU at once, pinned, then
// `retests` more passes of each check that went wrong, on its CPU.
// `stop_early` (the temperature limit) is asked between rounds.
RunOutcome run_verify(const Machine& m, const std::vector<unsigned>& cpus, const std::vector<Check>& checks,
                      unsigned rounds, unsigned retests, const RoundProgress& progress = {},
                      const std::function<bool()>& stop_early = {},
                      const std::vector<std::pair<unsigned, std::string>>& barred = {});

} // namespace kxstress
