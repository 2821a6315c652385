// Screen, the find-the-bad-core workflow: one physical core at a time,
// by default each of its hardware threads alone and then all of them
// together (or only the first, or two at once), every check in turn back to back
// (the checks are the load, so all of the core's time is judged), under one
// or more conditions: the other CPUs idle (the highest clock), the library's
// stress on them for heat, or the core's load in bursts (current steps). With a state file, progress survives a
// crash: the core that was under test when the machine hung or rebooted is
// reported as suspect, and the same command goes on with the next core. A
// process killed from outside on the same boot (SIGKILL, the OOM killer)
// blames nobody: that core is retested first and named only if it fails.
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
#include "telemetry/session.h"
#include "telemetry/window.h"

namespace kxstress {

struct PhysicalCore {
  int package = -1, core = -1;
  std::string core_type;
  std::vector<unsigned> cpus; // the hardware threads under test, first thread first
};

// Which of a core's hardware threads are under test, and how: the first
// alone (One), the first two together (Two), or each alone in turn and then
// all of them together (Each: a defect of one logical CPU shows alone, one
// that needs its sibling's load shows together).
enum class Smt { One, Two, Each };
const char* smt_name(Smt s); // "1", "2", "each"
std::optional<Smt> parse_smt(const std::string& name);
// The most threads of a core that are under test: 1, 2, or all of them.
unsigned threads_of(Smt s);

// The physical cores among `cpus`, in order, each with up to `threads` of
// its selected threads.
std::vector<PhysicalCore> physical_cores(const Machine& m, const std::vector<unsigned>& cpus, unsigned threads);

// The sets of `core`'s threads that run its checks, one after another: the
// whole core, or under Smt::Each every thread alone and then all together
// (one step for a core of one thread).
std::vector<std::vector<unsigned>> thread_steps(const PhysicalCore& core, Smt s);
// A step as failures and the state name it: "" when the core has one step,
// else "alone" or "together".
std::string step_name(const std::vector<unsigned>& step, size_t steps);

// What the rest of the machine and the core's own load do while its checks
// run: the other CPUs idle, so the core reaches its highest clock; the
// library's widest run on the other CPUs, for heat; or the core's own load
// switched between a checked pass and a short idle (sudden current steps,
// where voltage droop shows).
enum class Condition { Idle, Heat, Steps };
const char* condition_name(Condition c); // "idle", "heat", "steps"
// "idle,heat", "all"; nullopt and `error` set for anything else.
std::optional<std::vector<Condition>> parse_conditions(const std::string& list, std::string& error);

// The idle between two bursts under Condition::Steps.
constexpr unsigned kStepIdleMicroseconds = 1000;

// How a core did under one condition.
struct ConditionTally {
  std::string condition;
  uint64_t passes = 0, wrong = 0;
  uint64_t steps = 0; // Condition::Steps: bursts from idle to a checked pass
};

enum class CoreVerdict { Passed, WrongAnswer, Suspect };
const char* verdict_name(CoreVerdict v); // "passed", "wrong answer", "suspect"

// A check that went wrong with the core's threads together, run again on
// each thread alone (its sibling idle): whether the fault needs both busy.
struct AloneRetest {
  std::string check, condition;
  unsigned cpu = 0;
  uint64_t passes = 0, wrong = 0;
};

// A core under test when the process was killed from outside on the same
// boot: the check that ran and since when (UTC).
struct Interruption {
  std::string check, since;
};

// Why a core is suspect: the machine rebooted while it was under test; the
// process died twice on one boot while it was (the second time in its
// retest); or unknown (a state without boot id, or none readable), as
// screenings before the boot id judged.
inline constexpr const char* kSuspectAfterReboot = "reboot";
inline constexpr const char* kSuspectDiedTwice = "interrupted twice";

struct CoreResult {
  PhysicalCore core;
  CoreVerdict verdict = CoreVerdict::Passed;
  uint64_t passes = 0, wrong = 0;
  unsigned retests = 0, reproduced = 0; // over the checks that went wrong
  std::string suspect_check;            // suspect: what ran when it stopped
  std::string suspect_since;            // suspect: when that began (UTC)
  std::string suspect_cause;            // suspect: kSuspectAfterReboot, kSuspectDiedTwice or "" (unknown)
  // Interrupted from outside while under test on this boot: its verdict is
  // that of its retest (a whole screening of it, run first on resume).
  std::optional<Interruption> interrupted;
  std::vector<Failure> failures;
  std::vector<ConditionTally> conditions; // those its verdict covers, in the order run
  // --smt each: each check wrong together, retested on each thread alone, in
  // the order run (not counted in passes and wrong: the verdict stands).
  std::vector<AloneRetest> alone_retests;
  double wall_seconds = 0;            // the core's time under test
  std::vector<double> judged_seconds; // of it, inside checked passes, per CPU of `core`
  // Passes judged per CPU and check (retests included); empty for a core
  // whose result came back from the state file.
  std::map<unsigned, std::map<std::string, uint64_t>> checks;
  // The machine's telemetry over the core's own time under test; none
  // without telemetry, or for a core judged by an older screening.
  std::optional<telemetry::WindowTelemetry> telemetry;
};

// What the retests alone found, for the summary: per check and condition,
// "avx2: right on each thread alone (12 passes): wrong only with both threads
// busy" or "avx2: wrong on CPU 8 alone too"; "" without any.
std::string alone_retest_summary(const CoreResult& r);

// Why a core is suspect, or how it was interrupted, in words for the table
// and --status: "never came back from avx2 (2027-...)", "the machine rebooted
// while under test in avx2 (...)", "interrupted from outside while under test
// in avx2 (...), judged by its retest"; "" for a core neither.
std::string blame_note(const CoreResult& r);

struct ScreenConfig {
  std::vector<unsigned> cpus; // the CPUs to screen
  Smt smt = Smt::Each;
  uint64_t per_core_ms = 10000;                       // shared by all the steps of a core
  std::vector<Condition> conditions{Condition::Idle}; // each core's checks run under each in turn
  std::optional<Workload> heat;                       // Condition::Heat: the run on the other CPUs
  std::vector<unsigned> heat_cpus;
  unsigned retests = 3;
  std::string state_path; // empty: no crash-safe progress
  std::vector<Check> checks;
  // Polled with the interrupt (the temperature limit): the core under test
  // is left unjudged, as on an interrupt, and the screening ends.
  std::function<bool()> stop_early;
  // Called just before a core's checks begin and just after they end; the
  // end's telemetry becomes the core's.
  std::function<void(const PhysicalCore&)> core_begins;
  std::function<std::optional<telemetry::WindowTelemetry>()> core_ends;
  // Called once before the first core, with the cores the state file had
  // judged (a resume) and the cores left to screen.
  std::function<void(const std::vector<CoreResult>& judged, const std::vector<PhysicalCore>& left)> plan;
};

struct ScreenOutcome {
  std::vector<CoreResult> cores; // judged so far, in order
  std::vector<CoreResult> resumed_from_state;
  std::optional<PhysicalCore> retested_first; // interrupted from outside on this boot: screened first
  bool interrupted = false, stopped_early = false;
  std::string usage_error, resource_error;
  double elapsed_seconds = 0;
};

// Called as each core begins (result empty) and ends.
using ScreenProgress = std::function<void(const PhysicalCore&, size_t index, size_t total, const CoreResult* result)>;

ScreenOutcome run_screen(const Machine& m, const ScreenConfig& c, const ScreenProgress& progress);

// Gives each core the telemetry of its own time under test: a sample at each
// edge of it, the window open from the first to the second, so its counts
// are exactly its own. `window` is fed every sample (Session::on_sample) and
// outlives the session's last one.
void watch_core_telemetry(ScreenConfig& c, telemetry::Session& tel, telemetry::Window& window);

} // namespace kxstress
