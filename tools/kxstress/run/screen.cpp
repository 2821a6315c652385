#include "run/screen.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <climits>
#include <fmt/format.h>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "base/printable.h"
#include "base/units.h"
#include "check/check.h"
#include "platform/input_file.h"
#include "run/interrupt.h"
#include "run/screen_state.h"
#include "run/thread_start.h"

namespace kxstress {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool same_core(const PhysicalCore& a, const PhysicalCore& b) {
  return a.package == b.package && a.core == b.core && a.cpus == b.cpus;
}

// The library's stress on the CPUs beside the core under test, for heat.
class Heat {
public:
  Heat(const Machine& m, Workload w, const std::vector<unsigned>& cpus) {
    const InterruptsBlocked blocked; // the controlling thread takes the signals
    for (unsigned cpu : cpus) {
      error = start_thread(threads_, cpu, [this, &m, w, cpu] {
        pin_current_thread(m, cpu); // heat on a neighbour is best effort
        alignas(64) unsigned char buffer[64];
        while (std::atomic_ref<int32_t>(stop_).load() == 0) info(w).run(buffer, sizeof buffer, 0, 0, &stop_);
      });
      if (!error.empty()) break;
    }
  }
  ~Heat() {
    std::atomic_ref<int32_t>(stop_).store(1);
    for (auto& t : threads_) t.join();
  }
  Heat(const Heat&) = delete;
  Heat& operator=(const Heat&) = delete;
  std::string error; // a heat thread that could not start

private:
  alignas(64) int32_t stop_ = 0;
  std::vector<std::thread> threads_;
};

struct Screen {
  const Machine& m;
  const ScreenConfig& c;
  ScreenState st;
  Clock::time_point start = Clock::now();
  std::string error; // resource problem: the state file, pinning

  // An interrupt or the temperature limit: the screening stops.
  bool halted() const { return interrupt_requested() || (c.stop_early && c.stop_early()); }

  bool save() {
    if (c.state_path.empty()) return true;
    const std::string why = save_state(c.state_path, st);
    if (!why.empty()) error = fmt::format("cannot write the state file '{}': {}", c.state_path, why);
    return why.empty();
  }

  bool under_test(const PhysicalCore& core, const std::string& check) {
    st.under_test = ScreenState::UnderTest{core, check, utc_now()};
    return save();
  }

  // Not screened, not suspect: a resume screens it.
  std::nullopt_t not_screened(std::string why) {
    st.under_test.reset();
    save();
    error = std::move(why);
    return std::nullopt;
  }

  // One check on every thread of `core`, pass after pass until `deadline`
  // (at least one pass); under Condition::Steps each pass is a burst after a
  // short idle, the threads of the core in step. "" or why it could not run.
  std::string run_check(const PhysicalCore& core, const Check& check, Condition cond, Clock::time_point deadline,
                        Judge& s, std::vector<double>& judged, uint64_t& steps) {
    const bool bursts = cond == Condition::Steps;
    std::atomic<bool> go_on{true};
    auto decide = [&]() noexcept { go_on.store(Clock::now() < deadline && !halted()); };
    std::barrier together(std::ptrdiff_t(core.cpus.size()), decide);
    std::vector<std::string> pin_errors(core.cpus.size());
    std::vector<std::thread> threads;
    std::optional<InterruptsBlocked> blocked;
    blocked.emplace(); // the threads under test inherit it
    std::string start_error;
    for (size_t i = 0; i < core.cpus.size() && start_error.empty(); ++i)
      start_error = start_thread(threads, core.cpus[i], [&, i] {
        const unsigned cpu = core.cpus[i];
        pin_errors[i] = pin_current_thread(m, cpu);
        check::set_memory_deadline(deadline); // the memory check takes no chunk after the check's time
        if (!pin_errors[i].empty()) {
          if (bursts) together.arrive_and_drop();
          return;
        }
        for (uint64_t pass = 0;; ++pass) {
          const auto t0 = Clock::now();
          const PassOutcome p = s.pass(cpu, check); // guarded: a crash or a hang is a finding
          judged[i] += std::chrono::duration<double>(Clock::now() - t0).count();
          s.record(cpu, check, p, pass, seconds_since(start));
          if (!bursts) {
            if (Clock::now() >= deadline || halted() || s.barred(cpu, check.name)) break;
            continue;
          }
          together.arrive_and_wait(); // every thread of the core idles, then loads, at once
          if (!go_on.load()) break;
          std::this_thread::sleep_for(std::chrono::microseconds(kStepIdleMicroseconds));
          if (i == 0) ++steps;
        }
      });
    // A thread that did not start never arrives: the others must not wait for it.
    for (size_t i = threads.size(); bursts && i < core.cpus.size(); ++i) together.arrive_and_drop();
    blocked.reset(); // the controlling thread takes the signals while it waits
    for (auto& t : threads) t.join();
    if (!start_error.empty()) return start_error;
    for (size_t i = 0; i < core.cpus.size(); ++i)
      if (!pin_errors[i].empty()) return fmt::format("cannot pin to CPU {}: {}", core.cpus[i], pin_errors[i]);
    return "";
  }

  // Every check in turn on every step of `core`'s threads under every
  // condition, each for its share of the core's time (at least one pass), a
  // wrong answer retested under the condition it came under; nullopt when
  // interrupted or on error.
  std::optional<CoreResult> screen(const PhysicalCore& core) {
    const auto began = Clock::now();
    CoreResult r;
    r.core = core;
    r.judged_seconds.assign(core.cpus.size(), 0.0);
    const auto steps = thread_steps(core, c.smt);
    const double share =
        double(c.per_core_ms) / 1000.0 /
        double(std::max<size_t>(1, c.checks.size() * std::max<size_t>(1, c.conditions.size()) * steps.size()));
    Counted counted; // retests: once per CPU, check, condition and step
    for (const Condition cond : c.conditions) {
      std::optional<Heat> heat;
      if (cond == Condition::Heat && c.heat) {
        std::vector<unsigned> others; // the core's idle threads stay idle: a step alone is alone
        for (unsigned cpu : c.heat_cpus)
          if (std::find(core.cpus.begin(), core.cpus.end(), cpu) == core.cpus.end()) others.push_back(cpu);
        heat.emplace(m, *c.heat, others);
        if (!heat->error.empty()) {
          std::string why = heat->error;
          heat.reset();
          return not_screened(why);
        }
      }
      ConditionTally tally{condition_name(cond)};
      for (const auto& cpus : steps) {
        const std::string step = step_name(cpus, steps.size());
        PhysicalCore part = core;
        part.cpus = cpus;
        Judge s;
        // Interrupted part way through a core: a wrong answer already seen is
        // its verdict (an interrupt never hides one); otherwise it is redone.
        auto interrupted = [&]() -> std::optional<CoreResult> {
          fold(r, s, tally, step, counted);
          r.conditions.push_back(std::move(tally));
          if (r.wrong == 0) return std::nullopt;
          return finished(r, began);
        };
        for (const Check& check : c.checks) {
          if (halted()) return interrupted();
          if (!under_test(core, label(check.name, cond, cpus, step))) return std::nullopt;
          const auto deadline =
              Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(share));
          std::vector<double> judged(cpus.size(), 0.0);
          const std::string why = run_check(part, check, cond, deadline, s, judged, tally.steps);
          for (size_t i = 0; i < cpus.size(); ++i)
            r.judged_seconds[size_t(std::find(core.cpus.begin(), core.cpus.end(), cpus[i]) - core.cpus.begin())] +=
                judged[i];
          if (!why.empty()) return not_screened(why);
        }
        if (halted()) return interrupted();
        if (s.wrong_answers() != 0 && c.retests != 0) { // under the same condition, heat and all
          if (!under_test(core, label("retest", cond, cpus, step))) return std::nullopt;
          if (std::string why = retest_failures(m, s, c.checks, c.retests, c.cpus); !why.empty()) {
            error = why; // the core stays under test: its wrong answer stands on resume
            return std::nullopt;
          }
        }
        // Wrong with the threads together: each check that went wrong runs
        // again on each thread alone, its sibling idle, for the time it had.
        if (step == "together" && s.wrong_answers() != 0)
          for (const Check& check : c.checks) {
            if (std::none_of(cpus.begin(), cpus.end(), [&](unsigned cpu) { return s.of(cpu, check.name).wrong; }))
              continue;
            for (unsigned cpu : cpus) {
              if (halted()) return interrupted();
              if (!under_test(core, label(check.name, cond, {cpu}, "alone") + ", retesting its failure together"))
                return std::nullopt;
              PhysicalCore one = core;
              one.cpus = {cpu};
              Judge alone;
              std::vector<double> judged(1, 0.0);
              uint64_t bursts = 0;
              const auto deadline =
                  Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(share));
              if (std::string why = run_check(one, check, cond, deadline, alone, judged, bursts); !why.empty())
                return not_screened(why);
              r.alone_retests.push_back(
                  {check.name, condition_name(cond), cpu, alone.of(cpu).passes, alone.of(cpu).wrong});
            }
          }
        fold(r, s, tally, step, counted);
      }
      r.conditions.push_back(std::move(tally));
    }
    return finished(r, began);
  }

  using Counted = std::set<std::tuple<unsigned, std::string, std::string, std::string>>;

  // Adds what one step under one condition judged to the core's result.
  void fold(CoreResult& r, const Judge& s, ConditionTally& tally, const std::string& step, Counted& counted) const {
    uint64_t passes = 0, wrong = 0;
    for (unsigned cpu : r.core.cpus) {
      passes += s.of(cpu).passes, wrong += s.of(cpu).wrong;
      for (const Check& k : c.checks)
        if (const uint64_t n = s.of(cpu, k.name).passes) r.checks[cpu][k.name] += n;
    }
    tally.passes += passes, tally.wrong += wrong;
    r.passes += passes, r.wrong += wrong;
    for (Failure f : s.failures()) {
      f.condition = tally.condition;
      f.threads = step;
      if (counted.emplace(f.cpu, f.check, f.condition, f.threads).second)
        r.retests += f.retests, r.reproduced += f.reproduced;
      r.failures.push_back(std::move(f));
    }
  }

  static CoreResult finished(CoreResult& r, Clock::time_point began) {
    r.verdict = r.wrong != 0 ? CoreVerdict::WrongAnswer : CoreVerdict::Passed;
    r.wall_seconds = seconds_since(began);
    return r;
  }

  // What the state file names as under test: the check, its condition when
  // a screening has several, and the threads when the core has several steps.
  std::string label(const std::string& check, Condition cond, const std::vector<unsigned>& cpus,
                    const std::string& step) const {
    std::string s = c.conditions.size() > 1 ? fmt::format("{} under {}", check, condition_name(cond)) : check;
    if (step == "alone") s += fmt::format(" on CPU {} alone", cpus.front());
    if (step == "together") s += " on its threads together";
    return s;
  }
};

} // namespace

const char* condition_name(Condition c) {
  switch (c) {
  case Condition::Idle:
    return "idle";
  case Condition::Heat:
    return "heat";
  default:
    return "steps";
  }
}

std::optional<std::vector<Condition>> parse_conditions(const std::string& list, std::string& error) {
  constexpr Condition kAll[] = {Condition::Idle, Condition::Heat, Condition::Steps};
  if (list == "all") return std::vector<Condition>(std::begin(kAll), std::end(kAll));
  std::vector<Condition> out;
  size_t at = 0;
  for (;;) {
    const size_t comma = list.find(',', at);
    const std::string word = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const Condition* c =
        std::find_if(std::begin(kAll), std::end(kAll), [&](Condition k) { return word == condition_name(k); });
    if (c == std::end(kAll)) {
      error = fmt::format("unknown condition '{}' in '{}' (idle, heat, steps, or all)", word, list);
      return std::nullopt;
    }
    if (std::find(out.begin(), out.end(), *c) != out.end()) {
      error = fmt::format("condition '{}' given twice in '{}'", word, list);
      return std::nullopt;
    }
    out.push_back(*c);
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

const char* verdict_name(CoreVerdict v) {
  switch (v) {
  case CoreVerdict::Passed:
    return "passed";
  case CoreVerdict::WrongAnswer:
    return "wrong answer";
  default:
    return "suspect";
  }
}

std::string blame_note(const CoreResult& r) {
  const auto in = [](const std::string& check, const std::string& since) {
    return fmt::format("{} ({})", printable(check), printable(since));
  };
  std::string out;
  if (r.verdict == CoreVerdict::Suspect) {
    if (r.suspect_cause == kSuspectAfterReboot)
      out = "the machine rebooted while under test in " + in(r.suspect_check, r.suspect_since);
    else if (r.suspect_cause == kSuspectDiedTwice)
      out = "the process died again on the same boot while under test in its retest, in " +
            in(r.suspect_check, r.suspect_since);
    else
      out = "never came back from " + in(r.suspect_check, r.suspect_since);
    if (r.interrupted) out += "; interrupted from outside before, in " + in(r.interrupted->check, r.interrupted->since);
    return out;
  }
  if (r.interrupted)
    out = "interrupted from outside while under test in " + in(r.interrupted->check, r.interrupted->since) +
          ", judged by its retest";
  return out;
}

std::string alone_retest_summary(const CoreResult& r) {
  std::string out;
  bool several_conditions = false;
  for (const AloneRetest& a : r.alone_retests) several_conditions |= a.condition != r.alone_retests[0].condition;
  for (size_t i = 0; i < r.alone_retests.size();) {
    const AloneRetest& first = r.alone_retests[i];
    std::string wrong_cpus;
    uint64_t passes = 0;
    size_t j = i;
    for (; j < r.alone_retests.size() && r.alone_retests[j].check == first.check &&
           r.alone_retests[j].condition == first.condition;
         ++j) {
      passes += r.alone_retests[j].passes;
      if (r.alone_retests[j].wrong)
        wrong_cpus += fmt::format("{}{}", wrong_cpus.empty() ? "" : ",", r.alone_retests[j].cpu);
    }
    const std::string name = several_conditions ? first.check + " under " + first.condition : first.check;
    out += fmt::format("{}{}: ", out.empty() ? "" : "; ", name);
    if (wrong_cpus.empty())
      out += fmt::format("right on each thread alone ({} passes): wrong only with both threads busy", passes);
    else
      out += fmt::format("wrong on CPU {} alone too", wrong_cpus);
    i = j;
  }
  return out;
}

const char* smt_name(Smt s) {
  switch (s) {
  case Smt::One:
    return "1";
  case Smt::Two:
    return "2";
  default:
    return "each";
  }
}

std::optional<Smt> parse_smt(const std::string& name) {
  for (Smt s : {Smt::One, Smt::Two, Smt::Each})
    if (name == smt_name(s)) return s;
  return std::nullopt;
}

unsigned threads_of(Smt s) { return s == Smt::One ? 1 : s == Smt::Two ? 2 : UINT_MAX; }

std::vector<std::vector<unsigned>> thread_steps(const PhysicalCore& core, Smt s) {
  std::vector<std::vector<unsigned>> out;
  if (s == Smt::Each && core.cpus.size() > 1)
    for (unsigned cpu : core.cpus) out.push_back({cpu});
  out.push_back(core.cpus);
  return out;
}

std::string step_name(const std::vector<unsigned>& step, size_t steps) {
  if (steps <= 1) return "";
  return step.size() == 1 ? "alone" : "together";
}

std::vector<PhysicalCore> physical_cores(const Machine& m, const std::vector<unsigned>& cpus, unsigned threads) {
  std::vector<PhysicalCore> out;
  for (unsigned cpu : cpus) {
    const Cpu* c = find_cpu(m, cpu);
    const int package = c ? c->package : -1, core = c ? c->core : -1;
    auto it = core < 0 ? out.end() : std::find_if(out.begin(), out.end(), [&](const PhysicalCore& p) {
      return p.package == package && p.core == core;
    });
    if (it == out.end()) {
      out.push_back({package, core, c ? c->core_type : "", {}});
      it = out.end() - 1;
    }
    if (it->cpus.size() < threads) it->cpus.push_back(cpu);
  }
  return out;
}

namespace {

// A state whose core under test never came back. Killed from outside on
// the same boot (SIGKILL, the OOM killer), the core is not blamed: it waits
// in `interrupted` for its retest. A reboot is the classic sign of a bad
// core, and a second death on one boot under the same core (in its retest)
// is evidence too: both judge it suspect, as does a state without a boot id
// (or a boot id unreadable now), as screenings before it did.
void resume_under_test(ScreenState& st, const std::string& boot, const std::vector<PhysicalCore>& cores) {
  const ScreenState::UnderTest u = *st.under_test;
  st.under_test.reset();
  const bool known = !boot.empty() && !st.boot_id.empty();
  const bool same_boot = known && boot == st.boot_id;
  const bool again = st.interrupted && same_core(st.interrupted->core, u.core);
  const bool screened =
      std::any_of(cores.begin(), cores.end(), [&](const PhysicalCore& c) { return same_core(c, u.core); });
  if (same_boot && !again && screened) {
    st.interrupted = u;
    return;
  }
  CoreResult r;
  r.core = u.core;
  r.verdict = CoreVerdict::Suspect;
  r.suspect_check = u.check;
  r.suspect_since = u.since;
  r.suspect_cause = !known ? "" : same_boot ? kSuspectDiedTwice : kSuspectAfterReboot;
  if (again) {
    r.interrupted = Interruption{st.interrupted->check, st.interrupted->since};
    st.interrupted.reset();
  }
  r.judged_seconds.assign(r.core.cpus.size(), 0.0); // nothing of it was judged
  st.cores.push_back(std::move(r));
}

// The first setting two signatures differ in, as the option that sets it.
std::string signature_difference(const nlohmann::json& was, const nlohmann::json& now) {
  static const std::pair<const char*, const char*> options[] = {
      {"cpus", "--cpus"}, {"smt", "--smt"},        {"per_core_ms", "--duration or --total"},
      {"heat", "--heat"}, {"retests", "--retest"}, {"checks", "the checks this build and CPU run"}};
  const auto shown = [](const nlohmann::json& j, const char* key) -> std::string {
    if (!j.is_object() || !j.contains(key)) return std::string("none");
    if (std::string_view(key) == "smt" && j[key].is_string()) return printable(j[key].get<std::string>());
    if (std::string_view(key) == "per_core_ms" && j[key].is_number_unsigned())
      return format_duration_ms(j[key].get<uint64_t>()) + " per core";
    const std::string s = j[key].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return s.size() > 80 ? s.substr(0, 77) + "..." : s;
  };
  for (const auto& [key, option] : options)
    if (!was.is_object() || !was.contains(key) || was[key] != now[key])
      return fmt::format("{} was {}, now {}", option, shown(was, key), shown(now, key));
  return "its settings differ";
}

} // namespace

ScreenOutcome run_screen(const Machine& m, const ScreenConfig& c, const ScreenProgress& progress) {
  ScreenOutcome out;
  const auto cores = physical_cores(m, c.cpus, threads_of(c.smt));
  if (cores.empty()) return out.usage_error = "no CPUs to screen", out;
  if (c.conditions.empty()) return out.usage_error = "no conditions to screen under", out;
  const bool heated = std::find(c.conditions.begin(), c.conditions.end(), Condition::Heat) != c.conditions.end();
  if (heated && !c.heat) return out.usage_error = "the heat condition needs a run to heat with", out;
  Screen cy{m, c, {}, Clock::now(), {}};
  std::vector<std::string> names;
  for (const Check& k : c.checks) names.push_back(k.name);
  cy.st.signature = {{"cpus", c.cpus},
                     {"smt", smt_json(c.smt)},
                     {"per_core_ms", c.per_core_ms},
                     {"heat", c.heat && heated ? info(*c.heat).name : ""},
                     {"retests", c.retests},
                     {"checks", names}};
  // A single idle or heat condition is what screenings before the conditions
  // did: their state files still resume.
  if (c.conditions.size() != 1 || c.conditions.front() == Condition::Steps) {
    std::vector<std::string> conds;
    for (Condition k : c.conditions) conds.push_back(condition_name(k));
    cy.st.signature["conditions"] = conds;
  }
  // One screening per state file: a second would judge the first one's core
  // under test suspect and overwrite its verdicts.
  struct Lock {
    int handle = -1;
    ~Lock() { unlock(handle); }
  } lock;
  if (!c.state_path.empty()) {
    std::string error;
    lock.handle = lock_beside(c.state_path, error);
    if (lock.handle < 0) return out.resource_error = error, out;
    auto loaded = load_state(c.state_path, error);
    if (!error.empty()) return out.resource_error = error, out;
    // Another screening's file is refused, finished or not: starting anew
    // would overwrite its verdicts.
    if (loaded && loaded->signature != cy.st.signature)
      return out.usage_error = fmt::format("the state file '{}' belongs to another screening ({}); give the same "
                                           "options to resume it, or another file to start anew",
                                           c.state_path, signature_difference(loaded->signature, cy.st.signature)),
             out;
    const std::string boot = current_boot_id();
    if (loaded && !loaded->finished) {
      cy.st = std::move(*loaded);
      if (cy.st.under_test) resume_under_test(cy.st, boot, cores);
      out.resumed_from_state = cy.st.cores;
    }
    cy.st.boot_id = boot;
    if (!cy.save()) return out.resource_error = cy.error, out; // before any work: the file must take it
  }
  if (c.plan) {
    std::vector<PhysicalCore> left;
    for (const PhysicalCore& core : cores)
      if (std::none_of(cy.st.cores.begin(), cy.st.cores.end(),
                       [&](const CoreResult& r) { return same_core(r.core, core); }))
        left.push_back(core);
    c.plan(cy.st.cores, left);
  }
  // The core interrupted from outside is retested first: its verdict is
  // open until then.
  std::vector<size_t> order;
  for (size_t i = 0; i < cores.size(); ++i)
    if (cy.st.interrupted && same_core(cy.st.interrupted->core, cores[i]))
      order.insert(order.begin(), i);
    else
      order.push_back(i);
  if (cy.st.interrupted) out.retested_first = cy.st.interrupted->core;
  for (const size_t i : order) {
    const PhysicalCore& core = cores[i];
    if (std::any_of(cy.st.cores.begin(), cy.st.cores.end(),
                    [&](const CoreResult& r) { return same_core(r.core, core); }))
      continue;
    if (cy.halted()) break;
    if (progress) progress(core, i, cores.size(), nullptr);
    if (c.core_begins) c.core_begins(core);
    auto r = cy.screen(core);
    if (c.core_ends) {
      auto w = c.core_ends(); // closed whatever became of the core
      if (r) r->telemetry = std::move(w);
    }
    if (!r) break;
    if (cy.st.interrupted && same_core(cy.st.interrupted->core, core)) {
      r->interrupted = Interruption{cy.st.interrupted->check, cy.st.interrupted->since};
      cy.st.interrupted.reset();
    }
    cy.st.cores.push_back(std::move(*r));
    cy.st.under_test.reset();
    if (!cy.save()) break;
    if (progress) progress(core, i, cores.size(), &cy.st.cores.back());
  }
  out.interrupted = interrupt_requested();
  out.stopped_early = !out.interrupted && c.stop_early && c.stop_early();
  if (cy.error.empty() && cy.st.under_test) { // interrupted: the core is redone on resume, not suspect
    cy.st.under_test.reset();
    cy.save();
  }
  if (cy.error.empty() && !out.interrupted && !out.stopped_early) {
    cy.st.finished = true;
    cy.save();
  }
  out.resource_error = cy.error;
  // In the machine's order, whatever order a resume judged them in.
  for (const PhysicalCore& core : cores)
    for (const CoreResult& r : cy.st.cores)
      if (same_core(r.core, core)) out.cores.push_back(r);
  // A verdict the state holds for a core this machine does not show still
  // counts: a suspect or wrong core is never dropped from the verdict.
  for (const CoreResult& r : cy.st.cores)
    if (std::none_of(cores.begin(), cores.end(), [&](const PhysicalCore& core) { return same_core(r.core, core); }))
      out.cores.push_back(r);
  out.elapsed_seconds = seconds_since(cy.start);
  return out;
}

void watch_core_telemetry(ScreenConfig& c, telemetry::Session& tel, telemetry::Window& window) {
  c.core_begins = [&tel, &window](const PhysicalCore& core) {
    tel.sample(); // what came before: no core's
    window.open(core.package, core.core, core.cpus);
  };
  c.core_ends = [&tel, &window] {
    tel.sample();
    return window.close(tel.telemetry());
  };
}

} // namespace kxstress
