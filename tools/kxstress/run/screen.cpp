#include "run/screen.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <map>
#include <thread>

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

struct Cycle {
  const Machine& m;
  const CycleConfig& c;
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

  // Every check in turn on every thread of `core`, each for its share of the
  // core's time (at least one pass); nullopt when interrupted or on error.
  std::optional<CoreResult> screen(const PhysicalCore& core) {
    std::optional<Heat> heat;
    if (c.heat) {
      std::vector<unsigned> others;
      for (unsigned cpu : c.heat_cpus)
        if (std::find(core.cpus.begin(), core.cpus.end(), cpu) == core.cpus.end()) others.push_back(cpu);
      heat.emplace(m, *c.heat, others);
      if (!heat->error.empty()) {
        error = heat->error;
        heat.reset();
        st.under_test.reset(); // not screened, not suspect: a resume screens it
        save();
        return std::nullopt;
      }
    }
    Screening s;
    const double share = double(c.per_core_ms) / 1000.0 / double(std::max<size_t>(1, c.checks.size()));
    for (const Check& check : c.checks) {
      if (halted()) return kept_wrong_answer(core, s);
      if (!under_test(core, check.name)) return std::nullopt;
      const auto deadline = Clock::now() + std::chrono::duration<double>(share);
      std::vector<std::string> pin_errors(core.cpus.size());
      std::vector<std::thread> threads;
      std::optional<InterruptsBlocked> blocked;
      blocked.emplace(); // the threads under test inherit it
      std::string start_error;
      for (size_t i = 0; i < core.cpus.size() && start_error.empty(); ++i)
        start_error = start_thread(threads, core.cpus[i], [&, i] {
          const unsigned cpu = core.cpus[i];
          pin_errors[i] = pin_current_thread(m, cpu);
          if (!pin_errors[i].empty()) return;
          uint64_t pass = 0;
          do s.record(cpu, check, s.pass(cpu, check), pass++, seconds_since(start));
          while (Clock::now() < deadline && !halted() && !s.barred(cpu, check.name));
        });
      blocked.reset(); // the controlling thread takes the signals while it waits
      for (auto& t : threads) t.join();
      if (!start_error.empty()) {
        st.under_test.reset(); // not screened, not suspect: a resume screens it
        save();
        error = start_error;
        return std::nullopt;
      }
      for (size_t i = 0; i < core.cpus.size(); ++i)
        if (!pin_errors[i].empty()) {
          st.under_test.reset(); // not screened, not suspect: a resume screens it
          save();
          error = fmt::format("cannot pin to CPU {}: {}", core.cpus[i], pin_errors[i]);
          return std::nullopt;
        }
    }
    if (halted()) return kept_wrong_answer(core, s);
    heat.reset(); // retests run as the passes did, but the core stays under test
    if (s.wrong_answers() != 0 && c.retests != 0) {
      if (!under_test(core, "retest")) return std::nullopt;
      if (std::string why = retest_failures(m, s, c.checks, c.retests); !why.empty()) {
        error = why; // the core stays under test: its wrong answer stands on resume
        return std::nullopt;
      }
    }
    return result(core, s);
  }

  CoreResult result(const PhysicalCore& core, const Screening& s) const {
    CoreResult r;
    r.core = core;
    for (unsigned cpu : core.cpus) {
      r.passes += s.of(cpu).passes, r.wrong += s.of(cpu).wrong;
      for (const Check& k : c.checks)
        if (const uint64_t n = s.of(cpu, k.name).passes) r.checks[cpu][k.name] = n;
    }
    r.failures = s.failures();
    r.verdict = r.wrong != 0 ? CoreVerdict::WrongAnswer : CoreVerdict::Passed;
    std::map<std::pair<unsigned, std::string>, const Failure*> first;
    for (const Failure& f : r.failures) first.emplace(std::pair{f.cpu, f.check}, &f);
    for (const auto& [key, f] : first) r.retests += f->retests, r.reproduced += f->reproduced;
    return r;
  }

  // Interrupted part way through a core: a wrong answer already seen is its
  // verdict (an interrupt never hides one); otherwise the core is redone.
  std::optional<CoreResult> kept_wrong_answer(const PhysicalCore& core, const Screening& s) const {
    if (s.wrong_answers() == 0) return std::nullopt;
    return result(core, s);
  }
};

} // namespace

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

std::vector<PhysicalCore> physical_cores(const Machine& m, const std::vector<unsigned>& cpus, unsigned smt) {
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
    if (it->cpus.size() < smt) it->cpus.push_back(cpu);
  }
  return out;
}

CycleOutcome run_cycle(const Machine& m, const CycleConfig& c, const CycleProgress& progress) {
  CycleOutcome out;
  const auto cores = physical_cores(m, c.cpus, c.smt);
  if (cores.empty()) return out.usage_error = "no CPUs to screen", out;
  Cycle cy{m, c, {}, Clock::now(), {}};
  std::vector<std::string> names;
  for (const Check& k : c.checks) names.push_back(k.name);
  cy.st.signature = {{"cpus", c.cpus},
                     {"smt", c.smt},
                     {"per_core_ms", c.per_core_ms},
                     {"heat", c.heat ? info(*c.heat).name : ""},
                     {"retests", c.retests},
                     {"checks", names}};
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
    if (loaded && !loaded->finished) {
      if (loaded->signature != cy.st.signature)
        return out.usage_error = fmt::format(
                   "the state file '{}' belongs to another screening ({}); give the same "
                   "options to resume it, or another file to start anew",
                   c.state_path, loaded->signature.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
               out;
      cy.st = std::move(*loaded);
      if (cy.st.under_test) { // it never came back from this core: a hang, a crash or a reboot
        CoreResult r;
        r.core = cy.st.under_test->core;
        r.verdict = CoreVerdict::Suspect;
        r.suspect_check = cy.st.under_test->check;
        r.suspect_since = cy.st.under_test->since;
        cy.st.cores.push_back(std::move(r));
        cy.st.under_test.reset();
      }
      out.resumed_from_state = cy.st.cores;
    }
    if (!cy.save()) return out.resource_error = cy.error, out; // before any work: the file must take it
  }
  for (size_t i = 0; i < cores.size(); ++i) {
    const PhysicalCore& core = cores[i];
    if (std::any_of(cy.st.cores.begin(), cy.st.cores.end(),
                    [&](const CoreResult& r) { return same_core(r.core, core); }))
      continue;
    if (cy.halted()) break;
    if (progress) progress(core, i, cores.size(), nullptr);
    auto r = cy.screen(core);
    if (!r) break;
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

} // namespace kxstress
