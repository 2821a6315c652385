// kxstress screen: one physical core at a time (run/screen.h), with a
// verdict per core.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/printable.h"
#include "base/units.h"
#include "check/catalogue.h"
#include "check/coherence/span.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "commands/screen_text.h"
#include "report/check_rates.h"
#include "report/failures.h"
#include "report/json_report.h"
#include "report/status_line.h"
#include "run/console.h"
#include "run/interrupt.h"
#include "run/screen.h"
#include "run/screen_state.h"
#include "run/screened_checks.h"
#include "supervise/supervisor.h"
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
    return fmt::format("{} passes{}{}", r.passes, under, r.interrupted ? "; " + blame_note(r) : "");
  case CoreVerdict::WrongAnswer: {
    std::string checks;
    for (const Failure& f : r.failures) {
      std::string name = r.conditions.size() > 1 ? f.check + " under " + f.condition : f.check;
      if (!f.threads.empty()) name += fmt::format(" on CPU {} {}", f.cpu, f.threads);
      if (checks.find(name) == std::string::npos) checks += fmt::format("{}{}", checks.empty() ? "" : ",", name);
    }
    const std::string alone = alone_retest_summary(r);
    return fmt::format("{} of {} wrong ({}), reproduced {} of {}{}{}{}", r.wrong, r.passes, checks, r.reproduced,
                       r.retests, r.conditions.size() > 1 ? "; judged" + under : "",
                       alone.empty() ? "" : "; retested alone: " + alone, r.interrupted ? "; " + blame_note(r) : "");
  }
  default:
    return blame_note(r);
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
    nlohmann::json alone = nlohmann::json::array();
    for (const AloneRetest& a : r.alone_retests)
      alone.push_back(
          {{"check", a.check}, {"condition", a.condition}, {"cpu", a.cpu}, {"passes", a.passes}, {"wrong", a.wrong}});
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
                   {"suspect_cause", r.suspect_cause.empty() ? nlohmann::json() : nlohmann::json(r.suspect_cause)},
                   {"interrupted",
                    r.interrupted ? nlohmann::json{{"check", r.interrupted->check}, {"since", r.interrupted->since}}
                                  : nlohmann::json()},
                   {"conditions", conditions},
                   {"alone_retests", alone},
                   {"telemetry", r.telemetry ? telemetry::window_json(*r.telemetry) : nlohmann::json()}});
  }
  return out;
}

// Calls `tick` about twice a second on a thread of its own until destroyed
// (no status line when that thread cannot start).
class Ticker {
public:
  explicit Ticker(std::function<void()> tick) : tick_(std::move(tick)) {
    const InterruptsBlocked blocked; // the controlling thread takes the signals
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
    }
  }
  ~Ticker() {
    {
      const std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stop_; })) {
      lock.unlock();
      tick_();
      lock.lock();
    }
  }
  std::function<void()> tick_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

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
  c.smt = parse_smt(a.smt).value_or(Smt::Each);
  bool adopted_smt = false;
  // A state started with --smt 1 (the default before each thread was
  // screened alone) resumes as it began when --smt is not given.
  if (!a.smt_given && !a.state.empty()) {
    std::string ignored; // a state that cannot be read is refused by the screening itself
    const auto st = load_state(a.state, ignored);
    if (st && !st->finished && st->signature.is_object() && st->signature.contains("smt") &&
        smt_from_json(st->signature["smt"]) == Smt::One)
      c.smt = Smt::One, adopted_smt = true;
  }
  c.retests = a.retests;
  c.state_path = a.state;
  const auto cores = physical_cores(m, c.cpus, threads_of(c.smt));
  size_t steps = 1;
  for (const PhysicalCore& core : cores) steps = std::max(steps, thread_steps(core, c.smt).size());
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
  std::string oom_error;
  const std::optional<int> oom = apply_oom_score_adj(a.oom_score_adj, oom_error);
  if (!oom_error.empty()) return fail(kResource, oom_error);
  MemoryYield yield(sizing.share * sizing.threads);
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
  say(out, "kxstress screen: {} one at a time, {}, {} per core{}{}\n", count_of(cores.size(), "core"),
      steps > 1 ? std::string("each thread alone then all together")
                : count_of(c.smt == Smt::Two ? 2 : 1, "thread") + " each",
      format_duration_ms(c.per_core_ms), c.conditions.size() == 1 ? ", " + described(c.conditions.front()) : "",
      a.state.empty() ? "" : fmt::format(", progress in {}", a.state));
  if (c.conditions.size() > 1)
    for (Condition k : c.conditions) say(out, "  under {}: {}\n", condition_name(k), described(k));
  if (adopted_smt) say(out, "  --smt 1, as the state file's screening began: the first thread of each core only\n");
  say(out, "  the checks are the load: every pass on the core under test is judged\n");
  if (sizing.share != 0)
    say(out, "  memory check: {} a CPU, {} over the screening\n", format_size(sizing.share),
        format_size(sizing.share * c.cpus.size()));
  std::vector<Workload> vector_runs;
  for (Workload w : supported)
    if (info(w).vector) vector_runs.push_back(w);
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

  // The work, in the worker. Lost, the screening ends with what the journal
  // holds (each CPU's passes and findings; the state file as the worker left
  // it, so a resume finds the core that was under test).
  auto work = [&](const supervise::Plan&) -> supervise::Handover {
    // The telemetry of the whole screening: each core's temperatures, clocks
    // and errors while it was under test are its own CPUs' in the summary.
    Series series; // before the session: it outlives the session's last sample
    // Each core's own telemetry: a sample at each edge of its time under test,
    // so its counts are exactly those of its window. Fed with the series, and
    // as it, outlives the session.
    telemetry::Window window;
    auto tel = std::make_shared<telemetry::Session>(m);
    if (const std::string msg = start_series(series, a.series, m, "screen", c.cpus, *tel); !msg.empty())
      return {fail(kResource, msg), {}, {}};
    tel->on_sample([&](const telemetry::Telemetry& t, const telemetry::Sample& s) {
      if (series.active()) series.add(t, s);
      window.add(t, s);
    });
    tel->start(m, c.cpus, a.max_temp);
    if (a.max_temp && !tel->start_error().empty())
      return {fail(kResource, fmt::format("cannot start the telemetry sampler ({}): --max-temp cannot be enforced",
                                          tel->start_error())),
              {},
              {}};
    print_guarded(out, [&] { tel->announce(out, a.max_temp); });
    c.stop_early = [&] { return tel->limit_reached(); };
    size_t cores_left = cores.size(), cores_done = 0; // this run's, for the time left
    watch_core_telemetry(c, *tel, window);
    c.plan = [&](const std::vector<CoreResult>& judged, const std::vector<PhysicalCore>& left) {
      cores_left = left.size();
      print_plan(out, {cores.size(), c.cpus.size(), c.smt, steps, c.checks.size(), c.per_core_ms, judged, left});
    };
    std::fflush(out);
    // On a terminal the status line shows the core under test, the time left
    // and the core's clock and temperature, and each core's verdict prints as
    // one whole line when it ends; elsewhere each core prints as it begins
    // and ends.
    StatusLine status(out);
    std::mutex shown; // the status line, the progress lines and `current`
    struct Current {
      std::optional<PhysicalCore> core;
      size_t index = 0, total = 0;
      std::chrono::steady_clock::time_point began;
    } current;
    auto show_status = [&] { // with `shown` held
      if (!current.core) return;
      const auto in_core = uint64_t(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - current.began)
              .count());
      const size_t after = cores_left > cores_done + 1 ? cores_left - cores_done - 1 : 0;
      ScreenStatus st;
      st.index = current.index, st.total = current.total, st.core = core_name(*current.core);
      st.left_ms = c.per_core_ms * after + (c.per_core_ms > in_core ? c.per_core_ms - in_core : 0);
      const telemetry::Live live = tel->live();
      for (unsigned cpu : current.core->cpus) { // the busiest thread's clock; the core's temperature
        if (const auto k = live.clock_mhz.find(cpu); k != live.clock_mhz.end())
          st.clock_mhz = std::max(st.clock_mhz.value_or(k->second), k->second);
        if (const auto k = live.temp_c.find(cpu); k != live.temp_c.end())
          st.temp_c = std::max(st.temp_c.value_or(k->second), k->second);
      }
      status.show(screen_status_text(st), 0);
      std::fflush(out);
    };
    std::optional<Ticker> ticker;
    if (status.on_terminal())
      ticker.emplace([&] {
        const std::lock_guard lock(shown);
        show_status();
      });
    const auto work0 = work_so_far();
    ScreenOutcome o = run_screen(m, c, [&](const PhysicalCore& core, size_t i, size_t n, const CoreResult* r) {
      const std::lock_guard lock(shown);
      const char* verdict = r && r->verdict == CoreVerdict::Passed ? "passed" : "WRONG ANSWER";
      if (status.on_terminal()) {
        if (!r) {
          current = {core, i + 1, n, std::chrono::steady_clock::now()};
          show_status();
          return;
        }
        status.clear();
        current.core.reset();
        say(out, "  [{}/{}] {} (package {}, CPUs {}) ... {}\n", i + 1, n, core_name(core), core.package,
            cpu_list(core.cpus), verdict);
      } else if (!r) {
        say(out, "  [{}/{}] {} (package {}, CPUs {}) ...", i + 1, n, core_name(core), core.package,
            cpu_list(core.cpus));
      } else {
        say(out, " {}\n", verdict);
      }
      if (r) ++cores_done;
      std::fflush(out);
    });
    ticker.reset();
    status.clear();
    if (!o.usage_error.empty()) return {fail(kUsage, o.usage_error), {}, {}};
    for (const CoreResult& r : o.resumed_from_state)
      if (r.verdict == CoreVerdict::Suspect)
        say(out, "  {} (package {}, CPUs {}) was under test ({}) when the last screening stopped: SUSPECT: {}\n",
            core_name(r.core), r.core.package, cpu_list(r.core.cpus), printable(r.suspect_check), blame_note(r));
    for (const CoreResult& r : o.cores)
      if (r.interrupted && r.verdict != CoreVerdict::Suspect && o.retested_first &&
          o.retested_first->cpus == r.core.cpus)
        say(out, "  {} (package {}, CPUs {}): {}, retested first: {}\n", core_name(r.core), r.core.package,
            cpu_list(r.core.cpus), blame_note(r),
            r.verdict == CoreVerdict::Passed ? "passed, not named" : "WRONG ANSWER");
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
    bool suspect = false, elsewhere = false;
    for (const CoreResult& r : o.cores) {
      suspect |= r.verdict == CoreVerdict::Suspect;
      for (const Failure& f : r.failures) {
        ro.failures.push_back(f);
        // A coherence partner outside the core that its retests named: wrong
        // all the same, though not this core's.
        elsewhere |= std::find(r.core.cpus.begin(), r.core.cpus.end(), f.cpu) == r.core.cpus.end();
      }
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
        t.cpu_time_known = false; // the core's time, not each thread's CPU time
        const size_t k = size_t(&cpu - r.core.cpus.data());
        if (k < r.judged_seconds.size()) t.judged_seconds = r.judged_seconds[k];
        if (const auto it = r.checks.find(cpu); it != r.checks.end()) t.checks = it->second;
        ro.threads.push_back(std::move(t));
      }
    }
    note_memory_checked(ro, sizing, c.checks, yield.shrink());
    ro.oom_score_adj = oom;
    note_throughput(ro.threads, work0);
    print_guarded(out, [&] {
      print_throughput(out, ro.threads);
      print_cpu_warnings(out, ro.threads);
    });
    print_failures(out, m, ro.failures, {}, ro.wrong_answers, dimm_evidence(ro.telemetry.get()));
    if (const auto judged = judged_fraction(ro.threads))
      say(out, "\njudged: {:.1f}% of the cores' time under test inside checked passes\n", 100.0 * *judged);
    // Each check has its share of a core's time: the memory check stops
    // taking chunks when it is up, so it may verify less than was asked.
    if (ro.memory_requested != 0)
      say(out, "memory check: {} verified of the {} asked for ({:.1f}%)\n", format_size(ro.memory_checked),
          format_size(ro.memory_requested), 100.0 * double(ro.memory_checked) / double(ro.memory_requested));
    if (const std::string line = memory_shrink_line(ro); !line.empty()) say(out, "{}\n", line);
    if (!o.resource_error.empty()) say(stderr, "kxstress: {}\n", o.resource_error);
    ctx.ended_at = std::chrono::system_clock::now();
    Outcome end;
    end.command = "screen";
    end.conditions = conditions_of(ro);
    end.conditions.failed |= suspect || elsewhere; // it never came back from a check: as grave as a wrong answer
    if (!o.resource_error.empty()) end.problem(kResource, o.resource_error);
    end.report = json_report(m, ro, ctx, end.exit_code());
    end.report["settings"]["smt"] = smt_json(c.smt);
    end.report["settings"]["per_core_ms"] = c.per_core_ms;
    end.report["settings"]["heat"] = c.heat ? info(*c.heat).name : "";
    end.report["settings"]["conditions"] = condition_names;
    end.report["settings"]["retests"] = c.retests;
    end.report["settings"]["state"] = a.state;
    end.report["cores"] = json_cores(o.cores);
    // The last line, as the final exit code will have it.
    auto last_line = [&](int final_code) {
      return fmt::format("\nscreen {}: {} of {} judged, {:.1f} s\n", verdict_text(final_code), o.cores.size(),
                         count_of(cores.size(), "core"), o.elapsed_seconds);
    };
    supervise::Handover h;
    h.outcome = std::move(end);
    h.summary = last_line(h.outcome.exit_code());
    Conditions more = h.outcome.conditions;
    more.resource = true;
    h.summary_resource = last_line(exit_code(more));
    return h;
  };
  supervise::Result r = supervise::supervise({c.cpus, c.checks, 0, work});
  if (r.handover) return end_handover(std::move(*r.handover), dest, out);
  RunOutcome ro = std::move(r.journal);
  ro.oom_score_adj = oom;
  for (ThreadResult& t : ro.threads) t.workloads = vector_runs, t.result = "lost";
  return end_run(m, ro, ctx, dest, out, true);
}

} // namespace kxstress
