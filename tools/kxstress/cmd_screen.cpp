/*
 * Tests physical cores one after another and reports those that gave wrong answers or never came
 * back. add_screen_command binds the options to a ScreenArgs; cmd_screen turns its strings into a
 * CycleConfig, refuses bad input with kUsage, and lets run_cycle do the testing while a callback
 * prints progress. The core results then feed the table, the failure list, the JSON report and the
 * exit code. Text for people goes to stderr when the JSON takes stdout, so the two never mix
 * there.
 */
#include "cmd_screen.h"

#include <fmt/format.h>

#include "checks.h"
#include "commands.h"
#include "cycle.h"
#include "interrupt.h"
#include "parse.h"
#include "report.h"
#include "report_screening.h"

namespace kxstress {
namespace {

// Lists each CPU in the order given, without ranges: {0, 8} gives "0,8".
std::string cpu_list(const std::vector<unsigned>& cpus) {
  std::string s;
  for (unsigned c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

// A negative core number cannot name the core, so its first CPU does. The CPU list must not be
// empty here, as front() needs an element.
std::string core_name(const PhysicalCore& c) {
  return c.core < 0 ? fmt::format("CPU {}", c.cpus.front()) : fmt::format("core {}", c.core);
}

// A wrong answer reads like "2 of 40 wrong (NAME), reproduced 1 of 3": wrong passes out of all
// passes, then repeats that failed again out of the retests. Any verdict other than these two
// cases is described by the check that was under way and when it began, not by counts.
std::string verdict_detail(const CoreResult& r) {
  switch (r.verdict) {
  case CoreVerdict::Passed:
    return fmt::format("{} passes", r.passes);
  case CoreVerdict::WrongAnswer: {
    std::string checks;
    for (const Failure& f : r.failures)
      if (checks.find(f.check) == std::string::npos) checks += (checks.empty() ? "" : ",") + f.check;
    return fmt::format("{} of {} wrong ({}), reproduced {} of {}", r.wrong, r.passes, checks, r.reproduced, r.retests);
  }
  default:
    return fmt::format("never came back from {} ({})", r.suspect_check, r.suspect_since);
  }
}

void print_table(std::FILE* out, const std::vector<CoreResult>& cores) {
  fmt::print(out, "\n{:>7} {:>5} {:<8} {}\n", "package", "core", "CPUs", "verdict");
  for (const CoreResult& r : cores) {
    const char* v = r.verdict == CoreVerdict::Passed        ? "passed"
                    : r.verdict == CoreVerdict::WrongAnswer ? "WRONG ANSWER"
                                                            : "SUSPECT";
    fmt::print(out, "{:>7} {:>5} {:<8} {:<13} {}\n", r.core.package, r.core.core, cpu_list(r.core.cpus), v,
               verdict_detail(r));
  }
}

// Starting from an explicit array makes an empty core list come out as [] and not as null.
nlohmann::json json_cores(const std::vector<CoreResult>& cores) {
  nlohmann::json out = nlohmann::json::array();
  for (const CoreResult& r : cores)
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
                   {"suspect_since", r.suspect_since}});
  return out;
}

} // namespace

// CLI11 writes parsed values through references into `a`, so it must outlive the parse. The
// defaults shown in the help are read from the same struct, which keeps them in one place.
CLI::App* add_screen_command(CLI::App& app, ScreenArgs& a) {
  auto* cmd = app.add_subcommand(
      "screen", "Find a bad core: one physical core at a time, every check in turn, the other CPUs idle");
  cmd->add_option("-c,--cpus", a.cpus, "CPU list such as 0-3,8, or all")->capture_default_str();
  cmd->add_option("--smt", a.smt, "Hardware threads of each core under test at once (1 or 2)")
      ->capture_default_str()
      ->check(CLI::Range(1, 2));
  auto* per_core =
      cmd->add_option("-d,--duration", a.duration, "Time on each core, shared by the checks")->capture_default_str();
  // CLI11 rejects a command line that has both times, so cmd_screen may take a non-empty total as
  // the user's choice.
  cmd->add_option("--total", a.total, "Time for the whole screening, shared by the cores")->excludes(per_core);
  cmd->add_flag("--heat", a.heat, "Run the library's stress on the other CPUs while a core is under test");
  cmd->add_option("--retest", a.retests, "Passes to repeat on a CPU after a wrong answer")->capture_default_str();
  cmd->add_option("--state", a.state, "Record progress in FILE; the same command resumes after a crash");
  cmd->add_option("--json", a.json, "Write the report as JSON to FILE (- for stdout)");
  return cmd;
}

int cmd_screen(const ScreenArgs& a) {
  const Machine m = describe_machine();
  CycleConfig c;
  std::string error;
  if (!select_cpus(m, a.cpus, c.cpus, error)) return fail(kUsage, error);
  c.smt = a.smt;
  c.retests = a.retests;
  c.state_path = a.state;
  // The cores are needed before the time is worked out, because --total is divided by their
  // number.
  const auto cores = physical_cores(m, c.cpus, c.smt);
  const auto duration = parse_duration_ms(a.total.empty() ? a.duration : a.total);
  if (!duration.ok()) return fail(kUsage, duration.error());
  // A total of 60000 ms over 8 cores gives 7500 ms each. The division drops the remainder, so 5 ms
  // over 8 cores gives 0 and is refused below. The max keeps an empty core list from dividing by
  // zero.
  c.per_core_ms = a.total.empty() ? duration.value() : duration.value() / std::max<size_t>(1, cores.size());
  if (c.per_core_ms == 0) return fail(kUsage, "the screening needs some time on each core");
  const auto supported = supported_workloads();
  c.checks = screening_checks(supported);
  if (a.heat) {
    // Takes the last entry of the supported list as the heat load, with Sse2 in place of Generic.
    // The list must have at least one entry.
    c.heat = supported.back() == Workload::Generic ? Workload::Sse2 : supported.back();
    // Every CPU of the machine is listed, including those that --cpus left out of the screening.
    for (const Cpu& cpu : m.cpus) c.heat_cpus.push_back(cpu.index);
  }

  std::FILE* out = a.json == "-" ? stderr : stdout;
  fmt::print(out, "kxstress screen: {} cores one at a time, {} thread{} each, {} per core{}{}\n", cores.size(), c.smt,
             c.smt == 1 ? "" : "s", format_duration_ms(c.per_core_ms),
             c.heat ? fmt::format(", {} on the other CPUs", info(*c.heat).name) : ", the other CPUs idle",
             a.state.empty() ? "" : fmt::format(", progress in {}", a.state));
  std::fflush(out);
  install_interrupt_handlers();
  // A null `r` announces a core and leaves its line open; a later call with the result finishes
  // that line. The flush is needed because an open line would otherwise stay in the buffer while
  // the core is under test.
  const CycleOutcome o = run_cycle(m, c, [&](const PhysicalCore& core, size_t i, size_t n, const CoreResult* r) {
    if (!r) {
      fmt::print(out, "  [{}/{}] {} (package {}, CPUs {}) ...", i + 1, n, core_name(core), core.package,
                 cpu_list(core.cpus));
    } else {
      fmt::print(out, " {}\n", r->verdict == CoreVerdict::Passed ? "passed" : "WRONG ANSWER");
    }
    std::fflush(out);
  });
  if (!o.usage_error.empty()) return fail(kUsage, o.usage_error);
  for (const CoreResult& r : o.resumed_from_state)
    if (r.verdict == CoreVerdict::Suspect)
      fmt::print(out, "  {} (package {}, CPUs {}) was under test ({}) when the last screening stopped: SUSPECT\n",
                 core_name(r.core), r.core.package, cpu_list(r.core.cpus), r.suspect_check);
  // With no core judged there is nothing to report. If some were judged, the run goes on to the
  // table and the JSON, and the error counts in the exit code below.
  if (!o.resource_error.empty() && o.cores.empty()) return fail(kResource, o.resource_error);
  print_table(out, o.cores);

  // The report: one thread entry per CPU screened, the failures of every core.
  RunOutcome ro;
  ro.checks = c.checks;
  ro.elapsed_seconds = o.elapsed_seconds;
  ro.interrupted = o.interrupted;
  bool suspect = false;
  for (const CoreResult& r : o.cores) {
    suspect |= r.verdict == CoreVerdict::Suspect;
    for (const Failure& f : r.failures) ro.failures.push_back(f);
    ro.wrong_answers += r.wrong;
    // Each CPU of a core repeats the core's own counts, so a core with two CPUs and 40 passes
    // gives two entries of 40 runs. The sum of wrong answers above is taken once per core and is
    // not doubled.
    for (unsigned cpu : r.core.cpus) {
      ThreadResult t;
      t.cpu = cpu;
      for (const Check& k : c.checks) t.workloads += (t.workloads.empty() ? "" : ",") + k.name;
      t.result = verdict_name(r.verdict);
      t.runs = r.passes;
      t.rounds_failed = unsigned(r.wrong);
      // Wrong passes are part of `passes`: 40 passes with 3 wrong give 37 passed and 3 failed.
      t.rounds_passed = unsigned(r.passes - r.wrong);
      ro.threads.push_back(std::move(t));
    }
  }
  print_failures(out, m, ro.failures, {}, ro.wrong_answers);
  const bool failed = ro.wrong_answers != 0 || suspect;
  // The order ranks the results: a bad core outweighs a resource problem, which outweighs an
  // interrupt. A screening stopped by the user after a wrong answer still returns kFailed.
  const int code = failed ? kFailed : !o.resource_error.empty() ? kResource : o.interrupted ? kInterrupted : kPassed;
  if (!o.resource_error.empty()) fmt::print(stderr, "kxstress: {}\n", o.resource_error);
  const char* verdict = code == kPassed        ? "PASSED"
                        : code == kFailed      ? "FAILED"
                        : code == kInterrupted ? "INTERRUPTED"
                                               : "RESOURCE PROBLEM";
  fmt::print(out, "\nscreen {}: {} of {} cores judged, {:.1f} s\n", verdict, o.cores.size(), cores.size(),
             o.elapsed_seconds);
  ReportContext ctx{"screen", "checks", c.per_core_ms, 0, "", true};
  nlohmann::json j = json_report(m, ro, ctx);
  // Set from `code` because a suspect core reaches `ro` only as a thread's result text, while the
  // exit code counts it as a failure.
  j["exit_code"] = code;
  j["passed"] = code == kPassed;
  j["settings"]["smt"] = c.smt;
  j["settings"]["per_core_ms"] = c.per_core_ms;
  j["settings"]["heat"] = c.heat ? info(*c.heat).name : "";
  j["settings"]["retests"] = c.retests;
  j["settings"]["state"] = a.state;
  j["cores"] = json_cores(o.cores);
  // A report that cannot be written must not hide a bad core, so kFailed stays; any other result,
  // even an interrupt, becomes kResource.
  if (!write_json(a.json, j, error)) return fail(failed ? kFailed : kResource, error);
  return code;
}

} // namespace kxstress
