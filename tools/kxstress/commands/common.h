// What the commands share: the CPU selection, where human text goes, and
// the end of run and verify.
#pragma once
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "commands/end.h"
#include "platform/machine.h"
#include "platform/memory_budget.h"
#include "report/json_report.h"
#include "report/series.h"
#include "run/memory_watch.h"
#include "run/stress.h"
#include "supervise/supervisor.h"
#include "telemetry/session.h"

namespace kxstress {

// Where the text for people goes: stderr when the report or the series holds stdout.
std::FILE* human_stream(const std::string& json, const std::string& series = "");

// --series: opens it and writes its first line, then has the session write
// a line with every sample, from the baseline on. Call before the session
// starts; "" or the message (exit 3).
std::string start_series(Series& s, const std::string& path, const Machine& m, const std::string& command,
                         const std::vector<unsigned>& cpus, telemetry::Session& tel);
// After the session stopped (its last sample written): closes the series;
// a write that failed is the run's resource error.
void end_series(Series& s, telemetry::Session& tel, std::string& resource_error);

// Resolves --cpus against the CPUs online and this process's affinity: "all"
// is every online CPU the process may run on; a CPU outside the affinity is
// a usage error that names the allowed set.
bool select_cpus(const Machine& m, const std::string& text, std::vector<unsigned>& cpus, std::string& error);

// Sizes the memory check, when it is among `checks`, before any thread
// starts: `total` is shared by `threads`, each getting whole grains. An
// empty `total` takes KXSTRESS_MEMORY, else what the process may use
// (platform/memory_budget.h: MemAvailable or the cgroup's room, less the
// reserve; at least kMemoryFloor a thread), or with `quick` the shipped
// share (16 MiB a thread: the health check stays within seconds). Returns
// "" or why it cannot be, with the exit code (a malformed size, more than
// the process may use).
struct MemorySizing {
  uint64_t share = 0, available = 0;
  uint64_t threads = 0; // the CPUs the total is shared by
  MemoryRoom room;      // what the process could use when it was sized
};
std::string size_memory_check(const std::string& total, size_t threads, const std::vector<Check>& checks,
                              MemorySizing& out, int& code, bool quick = false);

// The least a default size gives a thread's buffer.
constexpr uint64_t kMemoryFloor = uint64_t{16} << 20;

// A default size per buffer: `most`, or less so that `buffers` of it on
// each of `threads` fit in what the process may use less the reserve, but
// not below kMemoryFloor (rounded down to 4 KiB). 0 with `why` when not even
// the floor fits in what is free.
uint64_t fit_per_buffer(const MemoryRoom& room, uint64_t threads, uint64_t buffers, uint64_t most, std::string& why);

// Why `bytes` (of `what`) cannot be taken: more than the process may use
// now (MemAvailable, or the cgroup's room); "" when it fits or nothing is
// known.
std::string beyond_free(const MemoryRoom& room, uint64_t bytes, const std::string& what);

// Raises this process's oom_score_adj before the threads start:
// `setting` "" raises it to kDefaultOomScoreAdj unless it is higher,
// "keep" leaves it, a number sets it. Returns the value in effect (none
// where unknown); a number that cannot be set is the message, exit 3.
std::optional<int> apply_oom_score_adj(const std::string& setting, std::string& error);

// Notes on `o` what the memory check verified (the bytes of its chunks swept
// in full, check::memory_verified_bytes(), at most the total asked for),
// what was asked, the room it was sized to and whether it gave memory back
// (`shrink`), when it is among `checks`.
void note_memory_checked(RunOutcome& o, const MemorySizing& s, const std::vector<Check>& checks,
                         const std::optional<MemoryShrink>& shrink = std::nullopt);

// "no CPUs found (<reason>)" when the machine description holds none.
std::string no_cpus_message(const Machine& m);

// The end of run and verify (and of a command that found no CPUs): the
// outcome with the report, through every writer, then the summary with the
// verdict that holds once they were written or not.
Outcome end_run(const Machine& m, const RunOutcome& o, ReportContext ctx, const Destinations& d, std::FILE* out,
                bool summary);

// The end of run and verify in the worker: the outcome with its report
// built, not written, and the summary as it would read with the outcome's
// exit code and with a resource problem added (the writers' only one).
supervise::Handover hand_over(const Machine& m, const RunOutcome& o, ReportContext ctx, bool summary);
// The supervisor's end of a worker that handed over: every writer, then the
// summary that matches the final exit code.
Outcome end_handover(supervise::Handover h, const Destinations& d, std::FILE* out);

} // namespace kxstress
