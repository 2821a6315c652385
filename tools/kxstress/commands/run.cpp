// kxstress run: stress the selected CPUs, one pinned thread each.
#include <fmt/format.h>

#include <cstdlib>

#include "base/units.h"
#include "check/catalogue.h"
#include "check/check.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "report/status_line.h"
#include "run/console.h"
#include "run/screened_checks.h"
#include "supervise/supervisor.h"
#include "telemetry/session.h"

namespace kxstress {

// run's buffer per thread when -m does not say, where the machine has room.
constexpr uint64_t kRunMemoryDefault = uint64_t{256} << 20;

// Turns the arguments into a RunConfig, runs it in a supervised worker and ends with one outcome.
// Arguments that need no knowledge of the machine are judged first, then the CPUs, the
// destinations and the memory, so a refusal comes before any stress thread starts. The worker
// lambda owns the telemetry, the series and the status line, and hands back a built report that
// this side writes. If no handover arrives, the outcome is assembled from the supervisor's journal
// instead.
Outcome cmd_run(const RunArgs& a) {
  const auto started = std::chrono::system_clock::now();
  RunConfig c;
  std::string error;
  // Usage errors first: they outrank everything.
  const auto supported = supported_workloads();
  const auto sel = select_workloads(a.workload, supported, error);
  if (!sel) return fail(kUsage, error);
  c.rotation = sel->rotation;
  c.checks = screening_checks(supported);
  c.retests = a.retests;
  const auto duration = parse_duration_ms(a.duration);
  if (!duration.ok()) return fail(kUsage, duration.error());
  // Zero is a valid duration and means no time limit; the heading then reads "until interrupted".
  c.duration_ms = duration.value();
  // -m (or KXSTRESS_MEMORY) is the buffer per thread, of the generic run and
  // of the memory check alike, whatever the workloads; without it the
  // default fits the machine.
  const char* env = std::getenv("KXSTRESS_MEMORY");
  // The option outranks the environment, and an empty variable counts as not set, so the default
  // size applies.
  const std::string memory_text = !a.memory.empty() ? a.memory : env != nullptr ? env : "";
  const bool memory_given = !memory_text.empty();
  if (memory_given) {
    const char* from = a.memory.empty() ? "KXSTRESS_MEMORY=" : "--memory ";
    const auto memory = parse_size(memory_text);
    if (!memory.ok())
      return fail(kUsage,
                  a.memory.empty() ? fmt::format("{}{}: {}", from, memory_text, memory.error()) : memory.error());
    if (memory.value() < 64)
      return fail(kUsage, fmt::format("{}{} is below the minimum of 64 bytes", from, memory_text));
    c.memory_bytes = memory.value();
  }
  const auto pattern = pattern_mode(a.pattern);
  if (!pattern)
    return fail(kUsage, fmt::format("unknown pattern '{}' (mixed, sequential, strided, random)", a.pattern));
  c.pattern = *pattern;
  const auto interval = parse_duration_ms(a.verify_interval);
  if (!interval.ok()) return fail(kUsage, interval.error());
  // This interval becomes the slice length, c.slice_ms.
  if (interval.value() < 100) return fail(kUsage, "--verify-interval must be at least 100ms");
  c.slice_ms = interval.value();
  if (a.load != "stress" && a.load != "checks")
    return fail(kUsage, fmt::format("unknown load '{}' (stress, checks)", a.load));
  c.checks_as_load = a.load == "checks";
  // With the checks as the load no library workload runs, so turning verification off would leave
  // the threads nothing to do.
  if (c.checks_as_load && !a.verify) return fail(kUsage, "--load checks runs nothing but checks: not with --no-verify");
  c.verify = a.verify;

  // True only when the generic workload is in the rotation and the library really runs. It decides
  // whether a generic buffer is counted, and whether the pattern and size appear in the heading
  // and the report.
  bool memory_run = false;
  for (Workload w : c.rotation) memory_run |= w == Workload::Generic && !c.checks_as_load;
  if (a.generic_option == "--pattern" && !memory_run)
    return fail(kUsage,
                fmt::format("--pattern applies to the generic workload only, not to {} (use --workload generic or all)",
                            info(c.rotation.front()).name));

  const Machine m = describe_machine();
  if (const std::string msg = no_cpus_message(m); !msg.empty()) return fail(kResource, msg);
  if (!select_cpus(m, a.cpus, c.cpus, error)) return fail(kUsage, error);
  const Destinations dest{a.json, a.prometheus, {}, a.series};
  int code = 0;
  if (const std::string msg = destinations_problem(dest, code); !msg.empty()) return fail(code, msg);

  // With --verify the memory check holds a buffer of the same size on every
  // thread, beside the generic run's.
  const uint64_t buffers = (memory_run ? 1 : 0) + (c.verify ? 1 : 0);
  const MemoryRoom room = read_memory_room();
  // Stands as it is when no buffer is needed (a rotation without generic, with --no-verify), since
  // the fitting below is then skipped.
  if (!memory_given) c.memory_bytes = kRunMemoryDefault;
  if (buffers != 0) {
    const uint64_t threads = c.cpus.size();
    if (!memory_given) {
      std::string why;
      // The default shrinks to fit the machine, whereas a size given by the user is kept and
      // refused below if it is too large.
      c.memory_bytes = fit_per_buffer(room, threads, buffers, kRunMemoryDefault, why);
      if (c.memory_bytes == 0) return fail(kResource, why);
    }
    // The generic run and the memory check each hold a buffer: at the full 256 MiB default with
    // both active, a thread needs 512 MiB and 16 threads need 8 GiB.
    const uint64_t per_thread = c.memory_bytes * buffers;
    // Tested by division, because the product itself could wrap to a small number and pass the
    // room test below. With 64 threads and 2 buffers the limit is 2^57 - 1 bytes per buffer.
    if (c.memory_bytes > UINT64_MAX / threads / buffers)
      return fail(kResource, fmt::format("not enough memory: {} x {} is more than a 64-bit machine can address",
                                         count_of(threads, "thread"), format_size(per_thread)));
    if (const std::string why = beyond_free(
            room, per_thread * threads, fmt::format("{} x {}", count_of(threads, "thread"), format_size(per_thread)));
        !why.empty())
      return fail(kResource, why);
  }
  MemorySizing sizing;
  if (c.verify) {
    // The share is set before memory_bytes() is read, so the sizing records the size the check
    // itself reports. Its total, share times threads, is also what the MemoryYield below is given.
    check::set_memory_share(c.memory_bytes);
    sizing = {check::memory_bytes(), room.available, c.cpus.size(), room};
  }
  std::string oom_error;
  const std::optional<int> oom = apply_oom_score_adj(a.oom_score_adj, oom_error);
  if (!oom_error.empty()) return fail(kResource, oom_error);
  // Declared outside the worker lambda, which asks it at the end whether memory was given back;
  // without verification it covers zero bytes.
  MemoryYield yield(c.verify ? sizing.share * sizing.threads : 0);

  std::FILE* out = human_stream(a.json, a.series);
  std::string names;
  for (Workload w : c.rotation) append_name(names, info(w).name);
  if (c.checks_as_load) names = "the checks"; // no library run: --workload does not apply
  // The settings on a second line, so that both fit 80 columns.
  say(out, "kxstress run: {} on {} {}\n", names, count_of(c.cpus.size(), "CPU"),
      c.duration_ms ? "for " + format_duration_ms(c.duration_ms) : "until interrupted");
  std::string details = memory_run ? fmt::format("{} per thread, {} pattern", format_size(c.memory_bytes), a.pattern)
                        : c.verify ? fmt::format("memory check {} per thread", format_size(c.memory_bytes))
                                   : "";
  const char* checking = c.checks_as_load ? "checks back to back as the load, all of it judged"
                         : c.verify       ? "checked against references"
                                          : "not checked (--no-verify)";
  details += details.empty() ? checking : std::string(", ") + checking;
  say(out, "  {}\n", details);

  ReportContext ctx;
  ctx.command = "run";
  ctx.workloads = c.rotation;
  // The rotation does not run in this mode, so the report lists the supported vector workloads
  // instead.
  if (c.checks_as_load) {
    ctx.workloads.clear();
    for (Workload w : supported)
      if (info(w).vector) ctx.workloads.push_back(w);
  }
  ctx.cpus = c.cpus;
  ctx.duration_ms = c.duration_ms;
  ctx.verify = c.verify;
  ctx.load = a.load;
  ctx.verify_interval_ms = c.slice_ms;
  // Left blank, like the memory size below, when no generic buffer is in use, so the report does
  // not show settings that had no effect.
  ctx.pattern = memory_run ? a.pattern : "";
  ctx.memory_bytes = memory_run ? c.memory_bytes : 0;
  ctx.max_temp_c = a.max_temp;
  ctx.series = a.series;
  ctx.verbose = a.verbose;
  ctx.started_at = started;

  // The work, in the worker.
  auto work = [&](const supervise::Plan&) -> supervise::Handover {
    Series series; // before the session: it outlives the session's last sample
    auto tel = std::make_shared<telemetry::Session>(m);
    if (const std::string msg = start_series(series, a.series, m, "run", c.cpus, *tel); !msg.empty())
      return {fail(kResource, msg), {}, {}};
    tel->start(m, c.cpus, a.max_temp);
    // A sampler that cannot start ends the run only when a temperature limit was asked for;
    // otherwise the run goes on without it.
    if (a.max_temp && !tel->start_error().empty())
      return {fail(kResource, fmt::format("cannot start the telemetry sampler ({}): --max-temp cannot be enforced",
                                          tel->start_error())),
              {},
              {}};
    print_guarded(out, [&] { tel->announce(out, a.max_temp); });
    // Captures the local tel by reference, so the callback may be called only while this lambda is
    // running.
    c.stop_early = [&] { return tel->limit_reached(); };
    StatusLine status(out);
    RunOutcome o = run_stress(m, c, [&](double elapsed, unsigned running, uint64_t rounds) {
      status.show(status_text(elapsed, c.duration_ms, running, c.verify ? std::optional(rounds) : std::nullopt) +
                      tel->status_suffix(),
                  elapsed);
    });
    status.clear();
    tel->stop();
    // Has to follow tel->stop(), which lets the last sample reach the series, and precede the
    // resource_error test below, because a failed series write is reported through that field.
    end_series(series, *tel, o.resource_error);
    o.telemetry = tel;
    if (c.verify) note_memory_checked(o, sizing, o.checks, yield.shrink());
    o.oom_score_adj = oom;
    if (!o.resource_error.empty()) say(stderr, "kxstress: {}\n", o.resource_error);
    // A thread that did not start leaves the others' results to show.
    return hand_over(m, o, ctx, o.resource_error.empty() || o.started);
  };
  // Without verification the supervisor gets an empty list of checks, although c.checks was filled
  // in earlier.
  supervise::Result r = supervise::supervise({c.cpus, c.verify ? c.checks : std::vector<Check>{}, 0, work});
  // The worker only built the report; the files and the summary are written here, on the
  // supervisor's side.
  if (r.handover) return end_handover(std::move(*r.handover), dest, out);
  // The worker was lost: the run as the journal holds it.
  RunOutcome o = std::move(r.journal);
  // Filled in from this side's own settings, as is the OOM score below, so that the report matches
  // what was asked for.
  o.checked = c.verify;
  o.oom_score_adj = oom;
  const std::string no_result(1, '-');
  // Each thread in the journal gets the whole rotation as its workloads and "-" in place of a
  // result.
  for (ThreadResult& t : o.threads) t.workloads = c.rotation, t.result = no_result;
  return end_run(m, o, ctx, dest, out, true);
}

} // namespace kxstress
