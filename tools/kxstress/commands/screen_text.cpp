/*
 * Turns a screening's plan, its results and its saved state into text for a person. The plan and
 * the list of CPUs to leave out go to the stream the caller passes in, and the exclusion list
 * serves both a screening that has just run and a saved state. The status command runs no check
 * itself: it loads the state file, rejects one whose checks or CPUs are unknown here, tries the
 * lock to learn whether a screening is running, then works out which cores are left and how a
 * resume would judge the core under test. Nothing is kept between calls.
 */
#include "commands/screen_text.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/printable.h"
#include "base/units.h"
#include "check/catalogue.h"
#include "check/warmup/warmup.h"
#include "commands/end.h"
#include "platform/cpu_ids.h"
#include "platform/input_file.h"
#include "report/exit_status.h"
#include "report/outcome.h"
#include "run/console.h"
#include "run/screen_state.h"

namespace kxstress {
namespace {

std::string utc_in(uint64_t ms) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::milliseconds(ms));
  std::tm tm{};
#ifdef _WIN32
  // The Windows function takes the result first and the time second, the reverse of the POSIX one
  // below.
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  // The formatted text is 23 characters for a four-digit year, so it fits with its terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string name_of(const PhysicalCore& c) {
  const std::string cpus = cpu_ranges(c.cpus);
  if (c.core < 0) return fmt::format("CPU {}", cpus);
  return fmt::format("core {} (package {}, CPUs {})", c.core, c.package, cpus);
}

// Cores 2 and 5 give "cores 2, 5". An empty list would leave the bare word "cores", so print_plan
// writes "none" itself in that case.
std::string core_list(const std::vector<PhysicalCore>& cores) {
  std::string s;
  for (const PhysicalCore& c : cores) s += fmt::format("{}{}", s.empty() ? "" : ", ", c.core);
  return fmt::format("{} {}", cores.size() == 1 ? "core" : "cores", s);
}

// The state's own settings, read as a resume would: a signature without them
// leaves the cores left unknown rather than guessed.
bool settings_of(const nlohmann::json& sig, std::vector<unsigned>& cpus, Smt& smt) {
  if (!sig.is_object() || !sig.contains("cpus") || !sig.contains("smt")) return false;
  const auto& c = sig["cpus"];
  const auto mode = smt_from_json(sig["smt"]);
  if (!c.is_array() || !mode) return false;
  for (const auto& v : c) {
    // One negative, fractional or non-numeric entry rejects the whole list. `cpus` may then
    // already hold the entries before it, so a caller must not use it after false.
    if (!v.is_number_unsigned()) return false;
    cpus.push_back(v.get<unsigned>());
  }
  smt = *mode;
  return true;
}

// What a resume would refuse but --status alone cannot hold against a
// command: checks the catalogue does not have (the state names its checks
// in its signature, and every other name in it is one of them), and cores
// on CPUs this machine does not have.
std::string foreign_to_this_tool(const ScreenState& st, const Machine& m) {
  const nlohmann::json& sig = st.signature;
  if (!sig.is_object() || !sig.contains("checks") || !sig.at("checks").is_array())
    return "its signature names no checks";
  for (const nlohmann::json& name : sig.at("checks")) {
    // An entry that is not a string is looked up by its JSON text, so a number 7 is refused as the
    // check '7' instead of throwing on the conversion.
    const std::string n = name.is_string() ? name.get<std::string>() : name.dump();
    const auto& warmups = warmup_answers();
    // Warm-up answers have names of their own outside the catalogue, so a name is foreign only
    // when both lookups miss.
    if (check::find(n) == nullptr &&
        std::none_of(warmups.begin(), warmups.end(), [&](const WarmupAnswer& w) { return n == w.name; }))
      return fmt::format("the check '{}' is not in the catalogue", printable(n));
  }
  auto on_machine = [&](const PhysicalCore& core) -> std::string {
    for (unsigned cpu : core.cpus)
      if (find_cpu(m, cpu) == nullptr) return fmt::format("a core on CPU {}, which this machine does not have", cpu);
    return {};
  };
  for (const CoreResult& r : st.cores)
    if (std::string why = on_machine(r.core); !why.empty()) return why;
  return st.under_test ? on_machine(st.under_test->core) : "";
}

} // namespace

void print_plan(std::FILE* out, const ScreenPlan& p) {
  // Only the cores still to do count: 8 left at 60,000 ms each make 480,000 ms. With 3 steps that
  // is still 60,000 ms a core, shown as 20,000 ms a step.
  const uint64_t total = p.per_core_ms * p.left.size();
  if (p.steps > 1) // the core's time is shared by its steps, not multiplied by them
    say(out, "  plan: {} ({}), each thread alone then all together, {} a core, {}, {} per core ({} a step)\n",
        count_of(p.cores, "core"), count_of(p.threads, "hardware thread"), count_of(p.steps, "step"),
        count_of(p.checks, "check"), format_duration_ms(p.per_core_ms), format_duration_ms(p.per_core_ms / p.steps));
  else
    say(out, "  plan: {} ({}, {} each), {}, {} per core\n", count_of(p.cores, "core"),
        count_of(p.threads, "hardware thread"),
        count_of(p.smt == Smt::One || p.threads <= p.cores ? 1
                 : p.smt == Smt::Two                       ? 2
                                                           : p.threads / p.cores,
                 "thread"),
        count_of(p.checks, "check"), format_duration_ms(p.per_core_ms));
  if (!p.judged.empty()) {
    size_t bad = 0;
    // The comparison adds 0 or 1, so suspect cores count as bad along with wrong answers.
    for (const CoreResult& r : p.judged) bad += r.verdict != CoreVerdict::Passed;
    say(out, "  resumed: {} judged before ({} bad); left: {}\n", count_of(p.judged.size(), "core"), bad,
        p.left.empty() ? "none" : core_list(p.left));
  }
  say(out, "  {} to go, at least (retests add to it): expected end {}\n", format_duration_ms(total), utc_in(total));
}

// Lists every screened CPU of each core that did not pass, even if only one of its threads failed.
// Prints nothing when all passed, and drops the Slurm line when no abstract ids come back for
// those CPUs.
void print_exclusion(std::FILE* out, const Machine& m, const std::vector<CoreResult>& cores) {
  std::vector<unsigned> bad;
  for (const CoreResult& r : cores)
    if (r.verdict != CoreVerdict::Passed) bad.insert(bad.end(), r.core.cpus.begin(), r.core.cpus.end());
  if (bad.empty()) return;
  std::string ids;
  for (unsigned id : slurm_abstract_ids(m, bad)) ids += fmt::format("{}{}", ids.empty() ? "" : ",", id);
  say(out, "\nleave out CPUs {} (taskset/cpuset list)\n", cpu_ranges(bad));
  if (!ids.empty()) say(out, "  as Slurm abstract CPU ids (CpuSpecList): {}\n", ids);
}

Outcome screen_status(const ScreenArgs& a) {
  if (a.state.empty()) return fail(kUsage, "--status needs --state FILE");
  std::string error;
  const auto st = load_state(a.state, error);
  // The error is tested first because an empty result has two meanings: with an error text the
  // file could not be used, without one there is no such file, which is a usage mistake.
  if (!error.empty()) return fail(kResource, error);
  if (!st) return fail(kUsage, fmt::format("no state file at '{}'", a.state));
  const Machine m = describe_machine();
  if (const std::string why = foreign_to_this_tool(*st, m); !why.empty())
    return fail(kResource, fmt::format("the state file '{}' is not a screening state of this tool and machine ({})",
                                       a.state, why));
  // A screening that runs on this file holds its lock: without one, the core
  // under test never came back and a resume judges it suspect. Only a lock
  // this user made says a screening runs; another user's is refused.
  bool running = false;
  std::string lock_error;
  if (st->under_test) {
    // The lock is only a probe and is given back at once, so that asking for the status does not
    // keep a screening from starting. When a screening holds it, `lock_error` is kept for the line
    // about the core under test.
    const int lock = lock_beside(a.state, lock_error, &running);
    unlock(lock);
    if (lock < 0 && !running) return fail(kResource, lock_error);
  }
  std::FILE* out = stdout;
  say(out, "screen state {}: {}\n", a.state, st->finished ? "finished" : "not finished");
  std::vector<PhysicalCore> left;
  std::vector<unsigned> cpus;
  Smt smt = Smt::One;
  const bool known = settings_of(st->signature, cpus, smt);
  // Cores are matched by their whole CPU list, so they must be built with the state's own thread
  // mode: a judged core saved as CPU 0 would not match one built as CPUs 0 and 8, and would be
  // listed as left.
  if (known)
    for (const PhysicalCore& core : physical_cores(m, cpus, threads_of(smt))) {
      const auto same = [&](const PhysicalCore& o) { return o.cpus == core.cpus; };
      if (std::none_of(st->cores.begin(), st->cores.end(), [&](const CoreResult& r) { return same(r.core); }) &&
          !(st->under_test && same(st->under_test->core)))
        left.push_back(core);
    }
  say(out, "judged: {}\n", count_of(st->cores.size(), "core"));
  for (const CoreResult& r : st->cores) {
    std::string detail = verdict_name(r.verdict);
    if (r.verdict == CoreVerdict::WrongAnswer) detail += fmt::format(", {} of {} passes wrong", r.wrong, r.passes);
    if (const std::string alone = alone_retest_summary(r); !alone.empty())
      detail += "; retested alone: " + printable(alone);
    if (r.verdict == CoreVerdict::Passed) detail += fmt::format(", {} passes", r.passes);
    if (const std::string note = blame_note(r); !note.empty()) detail += ", " + note;
    say(out, "  {}: {}\n", name_of(r.core), detail);
  }
  // What a resume would make of the core under test: the same rule as the
  // screening's own (a reboot or a second death under it: suspect; killed
  // from outside on this boot: retested first).
  const std::string boot = current_boot_id();
  // An unknown boot id never counts as the same boot, even when both are empty.
  const bool same_boot = !boot.empty() && boot == st->boot_id;
  // The state keeps the earlier interruption while that core is retested, so the same CPUs in both
  // records mean a second death under it.
  const bool again = st->under_test && st->interrupted && st->interrupted->core.cpus == st->under_test->core.cpus;
  // For example, one death on this boot with no screening running leaves the core unblamed, while
  // the same record read after a reboot blames it. A running screening always holds the blame
  // back.
  const bool blamed = st->under_test && !running && (!same_boot || again);
  if (st->under_test) {
    const std::string why =
        running     ? fmt::format(": still under test, or judged on resume if no screening runs ({})", lock_error)
        : again     ? ": the process died again on the same boot in its retest, so it is suspect"
        : same_boot ? ": interrupted from outside while under test (same boot); retested first on resume, "
                      "named only if its retests fail"
        : st->boot_id.empty() || boot.empty() ? ": no screening runs on this state, so it never came back"
                                              : ": the machine rebooted while it was under test, so it is suspect";
    say(out, "{}: {}, under test in {} since {}{}\n", blamed ? "suspect" : "under test", name_of(st->under_test->core),
        printable(st->under_test->check), printable(st->under_test->since), why);
  } else {
    say(out, "suspect: none under test\n");
  }
  // When the interrupted core is also the one under test, the line above has already reported it.
  if (st->interrupted && !again)
    say(out, "interrupted from outside while under test: {}, in {} since {}; retested first on resume\n",
        name_of(st->interrupted->core), printable(st->interrupted->check), printable(st->interrupted->since));
  if (!known)
    say(out, "left: unknown (the state names no CPUs)\n");
  else {
    say(out, "left: {}\n", count_of(left.size(), "core"));
    for (const PhysicalCore& core : left) say(out, "  {}\n", name_of(core));
  }
  std::vector<CoreResult> bad;
  for (const CoreResult& r : st->cores)
    if (r.verdict != CoreVerdict::Passed) bad.push_back(r);
  // Builds the result a resume would record, so that the exclusion list and the outcome treat this
  // core like the judged ones.
  if (blamed) {
    CoreResult r;
    r.core = st->under_test->core;
    r.verdict = CoreVerdict::Suspect;
    r.suspect_check = st->under_test->check;
    r.suspect_since = st->under_test->since;
    // A reboot is given as the cause only when both boot ids are known and differ; otherwise the
    // cause stays empty.
    r.suspect_cause = again                                              ? kSuspectDiedTwice
                      : same_boot || st->boot_id.empty() || boot.empty() ? ""
                                                                         : kSuspectAfterReboot;
    bad.push_back(r);
  }
  print_exclusion(out, m, bad);
  Outcome o;
  o.command = "screen";
  o.verdict_from_report = false;
  // The outcome names only the first bad core. The core under test was added last, so it is named
  // only if every judged core passed. With none bad the result is a pass even if cores are left,
  // and the detail gives their number.
  if (!bad.empty()) {
    const CoreResult& r = bad.front();
    set_condition(o.conditions, kFailed);
    o.detail(kFailed, fmt::format("core {} (package {}) {}", r.core.core, r.core.package,
                                  r.verdict == CoreVerdict::Suspect ? "suspect: " + blame_note(r)
                                                                    : std::string("wrong answer")));
  } else {
    o.detail(kPassed, fmt::format("screen state, {} judged, {}", count_of(st->cores.size(), "core"),
                                  known ? fmt::format("{} left", left.size()) : std::string("the rest unknown")));
  }
  return o;
}

} // namespace kxstress
