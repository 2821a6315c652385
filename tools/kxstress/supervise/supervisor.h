// The supervisor: run, verify and screen do their work in a worker process
// (a fork of this one) and this process only watches it. It stays small:
// no thread, no buffer, nothing the work could corrupt. The worker writes
// the journal (run/journal.h) as it goes and, when it ends normally, hands
// over its outcome. When it dies or stops beating, the supervisor
// classifies the end from the journal and the exit status, and the run
// still ends with a report:
//   a fault signal while exactly one CPU was inside a pass (or the guard
//   saw the fault on one): CRASH on that CPU, with the signal and the pass;
//   no heartbeat past the deadline, or a pass far past its own: HANG, the
//   worker killed (on the CPU of the one pass in progress, unless the
//   worker was stopped from outside);
//   SIGKILL while the OOM killer ran: RESOURCE, killed by the OOM killer
//   while holding N GiB, nobody's fault;
//   anything else: RESOURCE with the signal, naming the CPUs in passes.
// After a CRASH or a HANG on one CPU a resumable command (verify) starts a
// new worker for the rounds left, that check never again on that CPU.
// A first SIGINT or SIGTERM asks the worker to stop and report; a second
// ends it at once, and the report holds what the journal does.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "report/outcome.h"
#include "run/stress.h"

namespace kxstress::supervise {

// What one worker is to do.
struct Plan {
  unsigned rounds = 0;                                  // verify: the rounds left
  std::vector<std::pair<unsigned, std::string>> barred; // CPU and check, never again
  unsigned worker = 0;                                  // 0 for the first; a later one writes no series
};

// The worker's final summary: its outcome (the report built, not yet
// written) and the summary for people, as its exit code stands and as it
// would with a resource problem added (the only one the writers add).
struct Handover {
  Outcome outcome;
  std::string summary, summary_resource;
};

struct Supervised {
  std::vector<unsigned> cpus;
  std::vector<Check> checks; // what the worker judges: names and references
  unsigned rounds = 0;       // verify: rounds in all (resumable); 0: run, not resumed
  std::function<Handover(const Plan&)> work;
};

struct Result {
  // The work ran to its end in one worker (or in-process): its outcome.
  std::optional<Handover> handover;
  // Else the run as the journal holds it, with the losses: threads,
  // failures, counts (the caller adds what the command knows).
  RunOutcome journal;
};

// Seconds without a heartbeat before the worker is a hang; a pass may run
// this much longer than the in-process guard's deadline for it.
constexpr double kHeartbeatSeconds = 10, kPassGraceSeconds = 30;

// Runs the work in workers while the platform has them, else in-process.
Result supervise(const Supervised& s);

} // namespace kxstress::supervise
