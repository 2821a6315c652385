// kxstress screen: one physical core at a time (run/screen.h), with a
// verdict per core.
#include <fmt/format.h>

#include <algorithm>

#include "base/printable.h"
#include "base/units.h"
#include "check/catalogue.h"
#include "check/coherence_span.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "commands/screen_text.h"
#include "report/failures.h"
#include "report/json_report.h"
#include "run/console.h"
#include "run/screen.h"
#include "telemetry/session.h"

namespace kxstress {
namespace {

std::string cpu_list(const std::vector<unsigned>& cpus) {
  std::string s;
  for (unsigned c : cpus) s += fmt::format("{}{}", s.empty() ? "" : ",", c);
  return s;
}

std::string core_name(const PhysicalCore& c) {
  if (c.core >= 0 || c.cpus.empty()) return fmt::format("core {}", c.core);
  return fmt::format("CPU {}", c.cpus.front());
}

// The conditions a verdict covers: "idle, heat, steps" (empty for a core
// whose result came from an older state file).
std::string covered(const CoreResult& r) {
  std::string s;
  for (const ConditionTally& t : r.conditions) s += fmt::format("{}{}", s.empty() ? "" : ", ", t.condition);
  return s;
}

std::string verdict_detail(const CoreResult& r) {
  const std::string under = covered(r).empty() ? "" : " under " + covered(r);
  switch (r.verdict) {
  case CoreVerdict::Passed:
    return fmt::format("{} passes{}", r.passes, under);
  case CoreVerdict::WrongAnswer: {
    std::string checks;
    for (const Failure& f : r.failures) {
      const std::string name = r.conditions.size() > 1 ? f.check + " under " + f.condition : f.check;
      if (checks.find(name) == std::string::npos) checks += fmt::format("{}{}", checks.empty() ? "" : ",", name);
    }
    return fmt::format("{} of {} wrong ({}), reproduced {} of {}{}", r.wrong, r.passes, checks, r.reproduced, r.retests,
                       r.conditions.size() > 1 ? "; judged" + under : "");
  }
  default:
    return fmt::format("never came back from {} ({})", printable(r.suspect_check), printable(r.suspect_since));
  }
}

void print_table(std::FILE* out, const std::vector<CoreResult>& cores) {
  say(out, "\n{:>7} {:>5} {:<8} {}\n", "package", "core", "CPUs", "verdict");
  for (const CoreResult& r : cores) {
    const char* v = r.verdict == CoreVerdict::Passed        ? "passed"
                    : r.verdict == CoreVerdict::WrongAnswer ? "WRONG ANSWER"
                                                            : "SUSPECT";
    say(out, "{:>7} {:>5} {:<8} {:<13} {}\n", r.core.package, r.core.core, cpu_list(r.core.cpus), v, verdict_detail(r));
  }
}

nlohmann::json json_cores(const std::vector<CoreResult>& cores) {
  nlohmann::json out = nlohmann::json::array();
  for (const CoreResult& r : cores) {
    nlohmann::json conditions = nlohmann::json::array();
    for (const ConditionTally& t : r.conditions)
      conditions.push_back({{"condition", t.condition}, {"passes", t.passes}, {"wrong", t.wrong}, {"steps", t.steps}});
    out.push_back({{"package", r.core.package},
                   {"core", r.core.core},
                   {"core_type", r.core.core_type},
                   {"cpus", r.core.cpus},
                   {"verdict", verdict_name(r.verdict)},
                   {"passes", r.passes},
                   {"wrong", r.wrong},
                   {"retests", r.retests},
                   {"reproduced", r.reproduced},
                   {"suspect_check", r.suspect_check},
                   {"suspect_since", r.suspect_since},
                   {"conditions", conditions},
                   {"telemetry", r.telemetry ? telemetry::window_json(*r.telemetry) : nlohmann::json()}});
  }
  return out;
}

} // namespace

Outcome cmd_screen(const ScreenArgs& a) {
  if (a.status) return screen_status(a);
  const auto started = std::chrono::system_clock::now();
  const auto duration = parse_duration_ms(a.total.empty() ? a.duration : a.total);
  if (!duration.ok()) return fail(kUsage, duration.error());
  const Machine m = describe_machine();
  if (const std::string msg = no_cpus_message(m); !msg.empty()) return fail(kResource, msg);
  ScreenConfig c;
  std::string error;
  if (!select_cpus(m, a.cpus, c.cpus, error)) return fail(kUsage, error);
  const Destinations dest{a.json, a.prometheus, {a.state}, a.series};
  int code = 0;
  if (const std::string msg = destinations_problem(dest, code); !msg.empty()) return fail(code, msg);
  c.smt = a.smt;
  c.retests = a.retests;
  c.state_path = a.state;
  const auto cores = physical_cores(m, c.cpus, c.smt);
  c.per_core_ms = a.total.empty() ? duration.value() : duration.value() / std::max<size_t>(1, cores.size());
  if (c.per_core_ms == 0) return fail(kUsage, "the screening needs some time on each core");
  const auto supported = supported_workloads();
  c.checks = screening_checks(supported);
  spread_coherence(c.checks, m, sibling_and_distant(m)); // the core's lines shared with its sibling and afar
  // One core at a time has no other CPUs to agree with: checks judged by
  // agreement are left to verify and run.
  std::erase_if(c.checks, [](const Check& k) { return k.by_agreement; });
  // The memory check's total is shared by every CPU screened, so the whole
  // screening covers it once though one core runs at a time.
  MemorySizing sizing;
  if (const std::string msg = size_memory_check(a.memory, c.cpus.size(), c.checks, sizing, code); !msg.empty())
    return fail(code, msg);
  if (a.heat) c.conditions = {Condition::Heat};
  if (!a.conditions.empty()) {
    const auto conds = parse_conditions(a.conditions, error);
    if (!conds) return fail(kUsage, error);
    c.conditions = *conds;
  }
  const bool heated = std::find(c.conditions.begin(), c.conditions.end(), Condition::Heat) != c.conditions.end();
  if (heated) {
    c.heat = supported.back() == Workload::Generic ? Workload::Sse2 : supported.back();
    for (const Cpu& cpu : m.cpus) c.heat_cpus.push_back(cpu.index);
  }
  std::vector<std::string> condition_names;
  for (Condition k : c.conditions) condition_names.push_back(condition_name(k));

  std::FILE* out = human_stream(a.json, a.series);
  auto described = [&](Condition k) -> std::string {
    switch (k) {
    case Condition::Idle:
      return "the other CPUs idle";
    case Condition::Heat:
      return fmt::format("{} on the other CPUs", info(*c.heat).name);
    default:
      return fmt::format("bursts of a pass after {} us idle", kStepIdleMicroseconds);
    }
  };
  say(out, "kxstress screen: {} one at a time, {} each, {} per core{}{}\n", count_of(cores.size(), "core"),
      count_of(c.smt, "thread"), format_duration_ms(c.per_core_ms),
      c.conditions.size() == 1 ? ", " + described(c.conditions.front()) : "",
      a.state.empty() ? "" : fmt::format(", progress in {}", a.state));
  if (c.conditions.size() > 1)
    for (Condition k : c.conditions) say(out, "  under {}: {}\n", condition_name(k), described(k));
  say(out, "  the checks are the load: every pass on the core under test is judged\n");
  if (sizing.share != 0)
    say(out, "  memory check: {} a CPU, {} over the screening\n", format_size(sizing.share),
        format_size(sizing.share * c.cpus.size()));
  // The telemetry of the whole screening: each core's temperatures, clocks
  // and errors while it was under test are its own CPUs' in the summary.
  Series series; // before the session: it outlives the session's last sample
  // Each core's own telemetry: a sample at each edge of its time under test,
  // so its counts are exactly those of its window. Fed with the series, and
  // as it, outlives the session.
  telemetry::Window window;
  auto tel = std::make_shared<telemetry::Session>(m);
  if (const std::string msg = start_series(series, a.series, m, "screen", c.cpus, *tel); !msg.empty())
    return fail(kResource, msg);
  tel->on_sample([&](const telemetry::Telemetry& t, const telemetry::Sample& s) {
    if (series.active()) series.add(t, s);
    window.add(t, s);
  });
  tel->start(m, c.cpus, a.max_temp);
  if (a.max_temp && !tel->start_error().empty())
    return fail(kResource, fmt::format("cannot start the telemetry sampler ({}): --max-temp cannot be enforced",
                                       tel->start_error()));
  print_guarded(out, [&] { tel->announce(out, a.max_temp); });
  c.stop_early = [&] { return tel->limit_reached(); };
  watch_core_telemetry(c, *tel, window);
  c.plan = [&](const std::vector<CoreResult>& judged, const std::vector<PhysicalCore>& left) {
    print_plan(out, {cores.size(), c.cpus.size(), c.smt, c.checks.size(), c.per_core_ms, judged, left});
  };
  std::fflush(out);
  const auto work0 = work_so_far();
  ScreenOutcome o = run_screen(m, c, [&](const PhysicalCore& core, size_t i, size_t n, const CoreResult* r) {
    if (!r) {
      say(out, "  [{}/{}] {} (package {}, CPUs {}) ...", i + 1, n, core_name(core), core.package, cpu_list(core.cpus));
    } else {
      say(out, " {}\n", r->verdict == CoreVerdict::Passed ? "passed" : "WRONG ANSWER");
    }
    std::fflush(out);
  });
  if (!o.usage_error.empty()) return fail(kUsage, o.usage_error);
  for (const CoreResult& r : o.resumed_from_state)
    if (r.verdict == CoreVerdict::Suspect)
      say(out, "  {} (package {}, CPUs {}) was under test ({}) when the last screening stopped: SUSPECT\n",
          core_name(r.core), r.core.package, cpu_list(r.core.cpus), printable(r.suspect_check));
  tel->stop();
  end_series(series, *tel, o.resource_error);
  print_table(out, o.cores);
  print_exclusion(out, m, o.cores);
  print_guarded(out, [&] { tel->print_summary(out); });

  // The report: one thread entry per CPU screened, the failures of every core.
  RunOutcome ro;
  ro.checks = c.checks;
  ro.elapsed_seconds = o.elapsed_seconds;
  ro.interrupted = o.interrupted;
  ro.resource_error = o.resource_error;
  ro.telemetry = tel;
  std::vector<Workload> vector_runs;
  for (Workload w : supported)
    if (info(w).vector) vector_runs.push_back(w);
  bool suspect = false;
  for (const CoreResult& r : o.cores) {
    suspect |= r.verdict == CoreVerdict::Suspect;
    for (const Failure& f : r.failures) ro.failures.push_back(f);
    ro.wrong_answers += r.wrong;
    for (const unsigned& cpu : r.core.cpus) {
      ThreadResult t;
      t.cpu = cpu;
      t.workloads = vector_runs;
      t.result = verdict_name(r.verdict);
      t.runs = r.passes;
      t.rounds_failed = unsigned(r.wrong);
      t.rounds_passed = unsigned(r.passes - r.wrong);
      t.wall_seconds = r.wall_seconds;
      const size_t k = size_t(&cpu - r.core.cpus.data());
      if (k < r.judged_seconds.size()) t.judged_seconds = r.judged_seconds[k];
      if (const auto it = r.checks.find(cpu); it != r.checks.end()) t.checks = it->second;
      ro.threads.push_back(std::move(t));
    }
  }
  note_throughput(ro.threads, work0);
  print_guarded(out, [&] { print_throughput(out, ro.threads); });
  for (const ThreadResult& t : ro.threads)
    if (const auto r = slow_ratio(t))
      say(out, "warning: CPU {} ran its checks at {:.2f} of the median CPU's rate (under {:.2f})\n", t.cpu, *r,
          kSlowRatio);
  print_failures(out, m, ro.failures, {}, ro.wrong_answers);
  if (const auto judged = judged_fraction(ro.threads))
    say(out, "\njudged: {:.1f}% of the cores' time under test inside checked passes\n", 100.0 * *judged);
  if (!o.resource_error.empty()) say(stderr, "kxstress: {}\n", o.resource_error);
  ReportContext ctx;
  ctx.command = "screen";
  ctx.workloads = vector_runs;
  ctx.cpus = c.cpus;
  ctx.duration_ms = c.per_core_ms * cores.size();
  ctx.verify = true;
  ctx.load = "checks";
  ctx.max_temp_c = a.max_temp;
  ctx.series = a.series;
  ctx.started_at = started;
  ctx.ended_at = std::chrono::system_clock::now();
  Outcome end;
  end.command = "screen";
  end.conditions = conditions_of(ro);
  end.conditions.failed |= suspect; // it never came back from a check: as grave as a wrong answer
  if (!o.resource_error.empty()) end.problem(kResource, o.resource_error);
  end.report = json_report(m, ro, ctx, end.exit_code());
  end.report["settings"]["smt"] = c.smt;
  end.report["settings"]["per_core_ms"] = c.per_core_ms;
  end.report["settings"]["heat"] = c.heat ? info(*c.heat).name : "";
  end.report["settings"]["conditions"] = condition_names;
  end.report["settings"]["retests"] = c.retests;
  end.report["settings"]["state"] = a.state;
  end.report["cores"] = json_cores(o.cores);
  return end_command(std::move(end), dest, [&](int final_code) {
    say(out, "\nscreen {}: {} of {} judged, {:.1f} s\n", verdict_text(final_code), o.cores.size(),
        count_of(cores.size(), "core"), o.elapsed_seconds);
  });
}

} // namespace kxstress
