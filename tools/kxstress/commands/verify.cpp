// kxstress verify: every check on every selected CPU at once, each judged
// against its reference, so one CPU alone is judged as surely as all.
#include <fmt/format.h>

#include "base/units.h"
#include "check/catalogue.h"
#include "check/coherence/span.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "report/status_line.h"
#include "run/console.h"
#include "run/screened_checks.h"
#include "supervise/supervisor.h"
#include "telemetry/session.h"

namespace kxstress {

// Checks all arguments before anything runs, returning at the first problem. The rounds then run
// in the work lambda given to supervise(), and the command ends in one of two ways: from the
// handover a worker left, or from the journal when none came.
Outcome cmd_verify(const VerifyArgs& a) {
  const auto started = std::chrono::system_clock::now();
  // --quick, the health check, is one round of every check on every CPU.
  const unsigned rounds_to_run = a.quick ? 1 : a.rounds;
  // Only --rounds can lead here with 0, since --quick has already set one round.
  if (rounds_to_run == 0) return fail(kUsage, "--rounds must be at least 1");
  const Machine m = describe_machine();
  if (const std::string msg = no_cpus_message(m); !msg.empty()) return fail(kResource, msg);
  std::vector<unsigned> cpus;
  std::string error;
  if (!select_cpus(m, a.cpus, cpus, error)) return fail(kUsage, error);
  const Destinations dest{a.json, a.prometheus, {}, a.series};
  int code = 0;
  // Asked before any round runs, so a problem with an output ends the command early instead of
  // costing a finished run its report.
  if (const std::string msg = destinations_problem(dest, code); !msg.empty()) return fail(code, msg);

  const auto supported = supported_workloads();
  std::vector<Workload> checked;
  for (Workload w : supported)
    if (info(w).vector) checked.push_back(w);
  CheckSelection selection;
  for (const std::string& name : a.only) {
    const check::Descriptor* d = check::find(name);
    if (d == nullptr) return fail(kUsage, fmt::format("unknown check '{}' (kxstress info lists them)", name));
    // gate() gives the reason a check cannot run on these CPU features, or an empty string when it
    // can. A check named by the operator is refused here rather than left out in silence.
    if (const std::string why = d->gate(platform::features()); !why.empty())
      return fail(kUsage, fmt::format("check '{}' is not supported on this machine: {}", name, why));
    selection.only.push_back(d);
  }
  // A negative seed means none was given and leaves selection.seed unset. Otherwise every check
  // concerned must have that seed: one with 4 seeds takes 0 to 3, so --seed 4 is refused. Without
  // names the whole catalogue is walked, and a check whose gate is closed does not count against
  // the seed. Named checks have already passed their gates above.
  if (a.seed >= 0) {
    for (const check::Descriptor* d : selection.only.empty() ? check::catalogue() : selection.only)
      if (static_cast<uint64_t>(a.seed) >= d->seeds &&
          (!selection.only.empty() || d->gate(platform::features()).empty()))
        return fail(kUsage,
                    fmt::format("--seed {} is beyond check '{}' (seeds 0 to {})", a.seed, d->name, d->seeds - 1));
    selection.seed = static_cast<unsigned>(a.seed);
  }
  // A list already in the arguments is used in place of the one built from the selection; the seed
  // still reaches spread_coherence below.
  std::vector<Check> checks = a.checks.empty() ? screening_checks(supported, selection) : a.checks;
  spread_coherence(checks, m, pairs_among(cpus),
                   selection.seed); // each CPU's coherence pass shares its lines with another
  MemorySizing sizing;
  // Comes after the CPUs and the checks are settled, because the sizing is worked out from both.
  // On failure the call also sets the exit code to return.
  if (const std::string msg = size_memory_check(a.memory, cpus.size(), checks, sizing, code, a.quick); !msg.empty())
    return fail(code, msg);
  std::string oom_error;
  const std::optional<int> oom = apply_oom_score_adj(a.oom_score_adj, oom_error);
  if (!oom_error.empty()) return fail(kResource, oom_error);
  // Lives outside the worker's lambda, which holds it by reference and asks it for the shrink
  // after the rounds. The journal path below has no such figure and passes nullopt.
  MemoryYield yield(sizing.share * sizing.threads);
  std::FILE* out = human_stream(a.json, a.series);
  say(out, "kxstress verify: {} of {} on {}, judged against references{}\n", count_of(rounds_to_run, "round"),
      count_of(checks.size(), "check"), count_of(cpus.size(), "CPU"),
      selection.seed ? fmt::format(", every pass from seed {}", *selection.seed) : "");
  if (sizing.share != 0)
    say(out, "  memory check: {} a CPU, {} in all\n", format_size(sizing.share),
        format_size(sizing.share * cpus.size()));
  ReportContext ctx;
  ctx.command = "verify";
  ctx.workloads = checked;
  ctx.cpus = cpus;
  ctx.verify = true;
  ctx.load = "checks";
  ctx.rounds = rounds_to_run;
  ctx.max_temp_c = a.max_temp;
  ctx.series = a.series;
  ctx.verbose = a.verbose;
  ctx.started_at = started;

  // The work, in the worker: a later worker (after a crash or a hang) runs
  // the rounds left and writes no series (the first one's stays as it ended).
  auto work = [&](const supervise::Plan& plan) -> supervise::Handover {
    Series series; // before the session: it outlives the session's last sample
    auto tel = std::make_shared<telemetry::Session>(m);
    if (const std::string msg = start_series(series, plan.worker == 0 ? a.series : "", m, "verify", cpus, *tel);
        !msg.empty())
      return {fail(kResource, msg), {}, {}};
    tel->start(m, cpus, a.max_temp);
    // A sampler that did not start is fatal only with --max-temp, because nothing would then stop
    // the run at the limit. Without it the rounds go on.
    if (a.max_temp && !tel->start_error().empty())
      return {fail(kResource, fmt::format("cannot start the telemetry sampler ({}): --max-temp cannot be enforced",
                                          tel->start_error())),
              {},
              {}};
    print_guarded(out, [&] { tel->announce(out, a.max_temp); });
    StatusLine status(out);
    if (status.on_terminal()) status.show(fmt::format("  round 1 of {} ...", plan.rounds), 0);
    // Uses plan.rounds, not rounds_to_run: a worker that follows a lost one has fewer rounds left.
    // The first callback repaints the status line as rounds finish, the second tells run_verify
    // whether the temperature limit was reached.
    RunOutcome o = run_verify(
        m, cpus, checks, plan.rounds, a.retests,
        [&](unsigned done, unsigned rounds) {
          status.show(fmt::format("  round {} of {} done on {}", done, rounds, count_of(cpus.size(), "CPU")) +
                          tel->status_suffix(),
                      0);
        },
        [&] { return tel->limit_reached(); }, plan.barred);
    status.clear();
    // The sampler stops before the series is ended, since its samples go there.
    tel->stop();
    end_series(series, *tel, o.resource_error);
    note_memory_checked(o, sizing, checks, yield.shrink());
    o.oom_score_adj = oom;
    o.telemetry = tel;
    // A resource error is printed but does not return early: the rounds done so far are still
    // handed over and reported.
    if (!o.resource_error.empty()) say(stderr, "kxstress: {}\n", o.resource_error);
    return hand_over(m, o, ctx, true);
  };
  supervise::Result r = supervise::supervise({cpus, checks, rounds_to_run, work});
  if (r.handover) return end_handover(std::move(*r.handover), dest, out);
  // The worker was lost: the run as the journal holds it.
  RunOutcome o = std::move(r.journal);
  // The journal's threads get the workloads and a dash as their result here, so the report has
  // both fields filled without a worker's outcome.
  const std::string no_result(1, '-');
  for (ThreadResult& t : o.threads) t.workloads = checked, t.result = no_result;
  note_memory_checked(o, sizing, checks, std::nullopt);
  o.oom_score_adj = oom;
  return end_run(m, o, ctx, dest, out, true);
}

} // namespace kxstress
