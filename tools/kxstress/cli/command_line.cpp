// The command table: every command, its options and their checks, parsed
// with CLI11 into the commands' arguments.
#include "cli/command_line.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <kx.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "base/text_pattern.h"
#include "check/catalogue.h"
#include "cli/completion.h"
#include "commands/commands.h"
#include "commands/end.h"
#include "report/exit_status.h"
#include "report/outcome.h"
#include "run/console.h"
#include "run/screen.h"

namespace {

using namespace kxstress;

// CLI11 answers a misspelt command or a top-level option with "A subcommand
// is required"; name what was not understood instead.
std::string unknown_first_word(const CLI::App& app, int argc, char** argv) {
  // With no word typed there is nothing to name: the parse then fails with "A subcommand is
  // required", which own_words turns into the list of commands.
  if (argc < 2) return {};
  const std::string_view first = argv[1];
  // These are left to the parse, which raises CLI11's help and version exceptions for them.
  if (first == "-h" || first == "--help" || first == "--version") return {};
  // Only the first word is looked at, so an option that belongs to a command is also unknown here
  // when it comes before it, as in "kxstress --json x run".
  if (first.rfind("-", 0) == 0) return fmt::format("unknown option '{}' (see kxstress --help)", first);
  std::string names;
  // Called with a filter, even an empty one, get_subcommands gives every declared command; called
  // without one it gives those parsed, and nothing is parsed yet.
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->check_name(std::string(first))) return {};
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  return fmt::format("unknown command '{}' (commands: {}; see kxstress --help)", first, names);
}

// --json takes a file name or "-"; an empty name is a mistake, not "no report".
CLI::Option* add_json_option(CLI::App* cmd, std::string& target, const char* what) {
  // A CLI11 validator accepts by returning an empty string and refuses by returning the message.
  // Its description stays empty because CLI11 appends it to the type name, which own_words and the
  // help both print.
  return cmd->add_option("--json", target, fmt::format("Write {} as JSON to FILE (- for stdout)", what))
      ->type_name("FILE")
      ->check(CLI::Validator(
          [](std::string& v) { return v.empty() ? std::string("FILE is empty (use - for stdout)") : std::string(); },
          "", "nonempty"));
}

// --prometheus takes a file name, never "-": node_exporter's textfile
// collector reads a file written whole and renamed into place, which a pipe
// to stdout cannot give.
void add_prometheus_option(CLI::App* cmd, std::string& target) {
  cmd->add_option("--prometheus", target,
                  "Write the result as Prometheus metrics to FILE (node_exporter textfile; a file, not -)")
      ->type_name("FILE")
      ->check(CLI::Validator(
          [](std::string& v) {
            return v.empty() ? std::string("FILE is empty")
                   : v == "-"
                       ? std::string("takes a file name, not - (the textfile collector needs a file written whole)")
                       : std::string();
          },
          "", "textfile"));
}

// --series takes a file name or "-"; one JSON line per sample as the command runs.
void add_series_option(CLI::App* cmd, std::string& target) {
  cmd->add_option("--series", target,
                  "Write a JSON line per sample (about 1 s) to FILE as the command runs (- for stdout): per CPU "
                  "temperature, clock, throughput, checks and new errors")
      ->type_name("FILE")
      ->check(CLI::Validator(
          [](std::string& v) { return v.empty() ? std::string("FILE is empty (use - for stdout)") : std::string(); },
          "", "nonempty"));
}

// --oom-score-adj: keep, or a number from -1000 to 1000.
void add_oom_score_option(CLI::App* cmd, std::string& target) {
  cmd->add_option("--oom-score-adj", target,
                  "The kernel's OOM score for this run, -1000 to 1000, or keep (default: raised to 500, so that the "
                  "OOM killer takes kxstress before a service)")
      ->type_name("N")
      ->check(CLI::Validator(
          [](std::string& v) {
            // The word is let through before the number is tried, since std::stol would throw on
            // it.
            if (v == "keep") return std::string();
            size_t used = 0;
            long n = 0;
            try {
              n = std::stol(v, &used);
            } catch (const std::exception&) {
              used = 0;
            }
            // The whole text must be used up: "500x" stops at 3 of 4 characters and is refused.
            // The test for 0 is needed for an empty value, where used and the size are both 0 and
            // would otherwise agree.
            return used == v.size() && used != 0 && n >= -1000 && n <= 1000
                       ? std::string()
                       : fmt::format("must be keep or from -1000 to 1000, not '{}'", v);
          },
          "", "oom-score"));
}

// --verbose: the summary's detail, which the report always holds.
void add_verbose_flag(CLI::App* cmd, bool& target) {
  cmd->add_flag("-v,--verbose", target,
                "Also print each check's throughput, the references judged against, the memory swept and the "
                "missing telemetry sources (the report holds them all)");
}

// A number within [low, high], in kxstress's words rather than CLI11's.
CLI::Validator within(double low, double high, const char* unit) {
  // The validator runs long after this function has returned, so it copies the bounds and the
  // unit. The unit is copied as a pointer only and must outlive the parse, as the string literals
  // passed below do.
  return CLI::Validator(
      [=](std::string& v) {
        double x = 0;
        try {
          size_t used = 0;
          x = std::stod(v, &used);
          // Trailing text is thrown into the same handler as a text that is no number: "80C" uses
          // 2 of 3 characters and is answered with "takes a number".
          if (used != v.size()) throw std::invalid_argument(v);
        } catch (const std::exception&) {
          return fmt::format("takes a number, not '{}'", v);
        }
        // std::stod also reads "nan" and "inf". A NaN compares false with both bounds and would
        // pass as in range, so finiteness is tested first.
        if (!std::isfinite(x) || x < low || x > high)
          return fmt::format("must be from {:g} to {:g}{}, not {}", low, high, unit, v);
        return std::string();
      },
      "", "range");
}

// A whole number within [low, high], in kxstress's words; no range in --help.
CLI::Validator whole_within(int64_t low, int64_t high) {
  return CLI::Validator(
      [=](std::string& v) {
        // At most 18 digits are let through, so std::stoll cannot overflow: the largest int64_t
        // has 19. A sign is not a digit, so "-1" and "+5" are both refused.
        const bool digits = !v.empty() && v.size() <= 18 && v.find_first_not_of("0123456789") == std::string::npos;
        // The -1 only fills the place of a value that was not read; the test of digits comes first
        // and refuses it whatever the range.
        const int64_t x = digits ? std::stoll(v) : -1;
        if (!digits || x < low || x > high)
          return fmt::format("takes a whole number from {} to {}, not '{}'", low, high, v);
        return std::string();
      },
      "", "whole");
}

// The option of `cmd` that CLI11 names `name` ("--html", "reports"), or null.
const CLI::Option* option_named(const CLI::App* cmd, const std::string& name) {
  // With no command there is nothing to search, and own_words goes on to its next pattern.
  if (cmd == nullptr) return nullptr;
  for (const CLI::Option* o : cmd->get_options())
    if (o->check_name(name)) return o;
  return nullptr;
}

// How an option is written and what it takes: "-o/--html FILE", "REPORT".
std::string option_and_value(const CLI::Option* o) {
  // A positional is never typed by name, so its type name stands for it.
  if (o->get_positional()) return o->get_type_name();
  std::string names;
  // Each name is followed by a slash and the last slash is then dropped: "-o/" and "--html/"
  // become "-o/--html". Positionals have returned above, so at least one name was added and
  // pop_back has a character to remove.
  for (const std::string& n : o->get_snames()) names += "-" + n + "/";
  for (const std::string& n : o->get_lnames()) names += "--" + n + "/";
  names.pop_back();
  return o->get_type_name().empty() ? names : names + " " + o->get_type_name();
}

// What an option is for, from its help: ": write the page to FILE".
std::string purpose(const CLI::Option* o) {
  std::string d = o->get_description();
  if (d.empty()) return {};
  // The first letter is lowered only before a lower-case one, so "Write the page" becomes "write
  // the page" while "CPU list" keeps its capitals. The casts matter because the character
  // functions are undefined for negative values.
  if (d.size() > 1 && std::isupper(static_cast<unsigned char>(d[0])) && std::islower(static_cast<unsigned char>(d[1])))
    d[0] = char(std::tolower(static_cast<unsigned char>(d[0])));
  return ": " + d;
}

// CLI11's own sentences ("Could not convert: --retest = -1", "reports is
// required", "The following argument was not expected: x") said as
// kxstress says things: the option, and what it takes. `cmd` is the
// command being parsed, or null.
std::string own_words(const CLI::App* cmd, const std::string& message) {
  // The top-level app has no parent and goes by the program's name; a command goes by its own.
  const std::string command = cmd != nullptr && cmd->get_parent() != nullptr ? cmd->get_name() : "kxstress";
  std::vector<std::string> m;
  // Every test writes its captured pieces to the same m, numbered in the order of the pattern's
  // braces, so they must be used before the next pattern is tried.
  auto is = [&](std::string_view pattern) { return match_pattern(message, pattern, m); };
  // At the top level cmd is the app itself, so its declared commands can be listed.
  if (message == "A subcommand is required") {
    std::string names;
    for (const CLI::App* sub : cmd == nullptr ? std::vector<const CLI::App*>{} : cmd->get_subcommands({}))
      names += (names.empty() ? "" : ", ") + sub->get_name();
    return fmt::format("kxstress needs a command ({})", names);
  }
  // The flag's name may come with or without its dashes: "quick" gets them added, "--quick" stays
  // as it is.
  if (is("{w} was given a disallowed flag override"))
    return fmt::format("{}{} is a flag: it takes no value", m[0].rfind('-', 0) == 0 ? "" : "--", m[0]);
  // For example, "Could not convert: --retest = -1" becomes "--retest takes a whole number of 0 or
  // more, not '-1'".
  if (is("Could not convert: {w} = {*}"))
    return fmt::format("{} takes a whole number of 0 or more, not '{}'", m[0], m[1]);
  // For plot without its page, "--html is required" becomes "plot needs -o/--html FILE: write the
  // page to FILE". A name that is no option of the command falls through to the patterns below.
  if (is("{w} is required")) {
    if (const CLI::Option* o = option_named(cmd, m[0]))
      return fmt::format("{} needs {}{}", command, option_and_value(o), purpose(o));
  }
  // "--json: 1 required FILE missing" becomes "--json takes FILE, and none was given".
  if (is("{w}: {n} required {w} missing")) {
    if (const CLI::Option* o = option_named(cmd, m[0]))
      return fmt::format("{} takes {}, and none was given", m[0], o->get_type_name());
  }
  // The allowed count is captured too, as m[1], so the number received is m[2]: "--rounds: At Most
  // 1 required but received 2" is said as given 2 times.
  if (is("{w}: At Most {n} required but received {n}")) {
    if (const CLI::Option* o = option_named(cmd, m[0]))
      return fmt::format("{} is given {} times; it takes one {}", m[0], m[2], o->get_type_name());
  }
  // CLI11 words the sentence differently for one argument and for several. When the first pattern
  // fails, the second one fills m.
  if (is("The following argument was not expected: {*}") || is("The following arguments were not expected: {*}")) {
    const std::string listed = m[0];
    // CLI11 lists them last first.
    std::vector<std::string> words;
    // Splits at spaces and puts each word in front, which restores the typed order: "c b" gives
    // "c", then "b c". For the last word find returns npos, so substr runs to the end and the loop
    // stops.
    for (size_t at = 0, end = 0; end != std::string::npos; at = end + 1)
      words.insert(words.begin(), listed.substr(at, (end = listed.find(' ', at)) - at));
    std::string given;
    for (const std::string& w : words) given += (given.empty() ? "" : " ") + w;
    // Each type name brings its own leading space, so plot is said to take "options and SERIES
    // REPORT", while a command without positionals takes "options only".
    std::string takes;
    if (cmd != nullptr)
      for (const CLI::Option* o : cmd->get_options())
        if (o->get_positional()) takes += " " + o->get_type_name();
    return fmt::format("{} does not take '{}': it takes {}", command, given,
                       takes.empty() ? "options only" : "options and" + takes);
  }
  // CLI11 reports an exclusive pair this way, such as --quick with --rounds.
  if (is("{w} excludes {w}")) return fmt::format("{} cannot go with {}", m[0], m[1]);
  // A sentence that fits no pattern passes unchanged, which keeps the messages written by the
  // validators above.
  return message;
}

// A value given as "" is a mistake, never the default: `-m ""` from an
// empty shell variable would otherwise screen with most of the memory.
std::string empty_value(const CLI::App* cmd) {
  if (cmd == nullptr) return {};
  // Only options typed on the command line are judged, so an empty default is no mistake. Flags,
  // which expect no value, are passed over.
  for (const CLI::Option* o : cmd->get_options())
    if (o->count() != 0 && o->get_expected_max() != 0)
      for (const std::string& v : o->results())
        if (v.empty())
          return o->get_positional()
                     ? fmt::format("an empty {} names nothing", o->get_type_name())
                     : fmt::format("{} takes {}, not an empty value", o->get_name(), o->get_type_name());
  return {};
}

// The words the completion offers for each kind of value.
ValueWords completion_words() {
  // The keys are spelled like the type names given to the options below, so a type name changed
  // there needs the same change here.
  ValueWords w = {{"WORKLOAD", {"auto"}},
                  {"PATTERN", {"mixed", "sequential", "strided", "random"}},
                  {"LOAD", {"stress", "checks"}},
                  {"MODE", {"each", "1", "2"}},
                  {"LIST", {"idle", "heat", "steps", "all"}},
                  {"SHELL", {"bash", "zsh"}},
                  {"CPUS", {"all"}}};
  // The names come from the workload table and, for the checks, from the catalogue, so a new entry
  // is offered without an edit here. The "NAME" entry is created by its first push_back.
  for (const auto& info : all_workloads()) w["WORKLOAD"].push_back(info.name);
  w["WORKLOAD"].push_back("all");
  for (const check::Descriptor* d : check::catalogue()) w["NAME"].push_back(d->name);
  return w;
}

} // namespace

namespace kxstress {

// Declares the commands, parses, then runs the one chosen. json_on_stdout is written only after a
// successful parse: usage errors, help, version and the completion script leave it as the caller
// set it.
Outcome run_command_line(int argc, char** argv, bool& json_on_stdout) {
  CLI::App app{"kxstress: processor stress and faulty-core screening with the kx library"};
  app.set_version_flag("--version",
                       fmt::format("kxstress {}.{}.{}", KX_VERSION_MAJOR, KX_VERSION_MINOR, KX_VERSION_PATCH));
  // Exactly one command is required, which the choice of command at the end relies on.
  app.require_subcommand(1);

  // CLI11 keeps references to the fields of this and the other argument structs and writes them
  // during the parse, so they must live until then. The values they start with are the defaults,
  // and capture_default_str copies those into the help.
  InfoArgs ia;
  auto* info_cmd = app.add_subcommand("info", "Describe the processor, its topology and the runs it supports");
  add_json_option(info_cmd, ia.json, "the report");

  RunArgs ra;
  auto* run_cmd = app.add_subcommand("run", "Stress the selected CPUs, one pinned thread each");
  run_cmd->add_option("-w,--workload", ra.workload, "auto|generic|sse2|avx|avx2|avx512|all")
      ->type_name("WORKLOAD")
      ->capture_default_str();
  run_cmd->add_option("-c,--cpus", ra.cpus, "CPU list such as 0-3,8, or all (within the CPU affinity)")
      ->type_name("CPUS")
      ->capture_default_str();
  run_cmd->add_option("-d,--duration", ra.duration, "90s, 10m, 1h30m, 250ms; 0 runs until interrupted")
      ->type_name("DURATION")
      ->capture_default_str();
  run_cmd
      ->add_option("-m,--memory", ra.memory,
                   "Buffer per thread for the generic workload and, with checks, the memory check, whatever the "
                   "workloads (default 256M, less where the machine has no room for it)")
      ->type_name("SIZE");
  // The option is kept because the text in ra.pattern cannot show, after the parse, whether it was
  // typed or is the default.
  auto* pattern_opt =
      run_cmd
          ->add_option("-p,--pattern", ra.pattern, "Generic workload's access pattern: mixed|sequential|strided|random")
          ->type_name("PATTERN")
          ->capture_default_str();
  // Both names set one field: the exclamation mark makes --no-verify store false.
  run_cmd->add_flag("--verify,!--no-verify", ra.verify,
                    "Interleave checks against the references on every thread (the default; --no-verify runs "
                    "unchecked)");
  run_cmd
      ->add_option("--load", ra.load,
                   "stress: the library's run, checks interleaved; checks: checks back to back, the whole duration "
                   "judged")
      ->type_name("LOAD")
      ->capture_default_str();
  run_cmd->add_option("--verify-interval", ra.verify_interval, "Time between checks (and rotations)")
      ->type_name("DURATION")
      ->capture_default_str();
  run_cmd->add_option("--retest", ra.retests, "With --verify: passes to repeat on a CPU after a wrong answer")
      ->type_name("N")
      ->capture_default_str();
  run_cmd->add_option("--max-temp", ra.max_temp, "Stop the run (exit 6) once a core is hotter than C degrees Celsius")
      ->type_name("C")
      ->check(within(1, 150, " degrees Celsius"));
  add_verbose_flag(run_cmd, ra.verbose);
  add_json_option(run_cmd, ra.json, "the report");
  add_prometheus_option(run_cmd, ra.prometheus);
  add_series_option(run_cmd, ra.series);
  add_oom_score_option(run_cmd, ra.oom_score_adj);

  VerifyArgs va;
  auto* verify_cmd = app.add_subcommand("verify", "Judge every CPU at once against the references");
  verify_cmd->add_option("-c,--cpus", va.cpus, "CPU list such as 0-3,8, or all (within the CPU affinity)")
      ->type_name("CPUS")
      ->capture_default_str();
  // Kept so that --quick, declared next, can exclude it. CLI11 applies an exclusion both ways,
  // whichever comes first, and counts only options that were typed, so the default number of
  // rounds does not clash.
  auto* rounds_opt =
      verify_cmd->add_option("-r,--rounds", va.rounds, "Rounds of checks")->type_name("N")->capture_default_str();
  verify_cmd->add_flag("--quick", va.quick, "The health check: one round of every check on every CPU, in seconds")
      ->excludes(rounds_opt);
  verify_cmd
      ->add_option("-m,--memory", va.memory,
                   "The memory check's total across the CPUs (default what the process may use: MemAvailable or its "
                   "cgroup's room, less a reserve; 16 MiB a CPU with --quick)")
      ->type_name("SIZE");
  verify_cmd->add_option("--retest", va.retests, "Passes to repeat on a CPU after a wrong answer")
      ->type_name("N")
      ->capture_default_str();
  // With the comma as delimiter, "--check a,b" gives the same list as "--check a --check b".
  verify_cmd->add_option("--check", va.only, "Only these checks of the catalogue (see kxstress info); repeatable")
      ->type_name("NAME")
      ->delimiter(',');
  // The text is checked before it is converted, so a sign or a fraction gets kxstress's own
  // message. The upper bound, 1 shifted left by 30, is the 1073741824 of the help.
  verify_cmd
      ->add_option("--seed", va.seed,
                   "Every pass from this seed (0 to 1073741824), as a failure names it (reruns exactly that pass)")
      ->type_name("N")
      ->check(whole_within(0, int64_t{1} << 30));
  verify_cmd
      ->add_option("--max-temp", va.max_temp,
                   "Stop after the round under way (exit 6) once a core is hotter than C degrees Celsius")
      ->type_name("C")
      ->check(within(1, 150, " degrees Celsius"));
  add_verbose_flag(verify_cmd, va.verbose);
  add_json_option(verify_cmd, va.json, "the report");
  add_prometheus_option(verify_cmd, va.prometheus);
  add_series_option(verify_cmd, va.series);
  add_oom_score_option(verify_cmd, va.oom_score_adj);

  MergeArgs mo;
  auto* merge_cmd = app.add_subcommand("merge", "Judge many hosts' reports together: the fleet table");
  merge_cmd->add_option("reports", mo.reports, "Report files, or directories of *.json reports")
      ->type_name("REPORT")
      ->required();
  merge_cmd
      ->add_option("--since", mo.since, "Name the hosts without a report since this UTC time, or this long ago (36h)")
      ->type_name("TIME");
  add_json_option(merge_cmd, mo.json, "the fleet report");

  ScreenArgs sa;
  auto* screen_cmd = app.add_subcommand(
      "screen", "Find a bad core: one physical core at a time, every check in turn, the other CPUs idle");
  screen_cmd->add_option("-c,--cpus", sa.cpus, "CPU list such as 0-3,8, or all (within the CPU affinity)")
      ->type_name("CPUS")
      ->capture_default_str();
  // Kept to tell a typed --smt from the default after the parse.
  auto* smt_opt = screen_cmd
                      ->add_option("--smt", sa.smt,
                                   "Hardware threads of each core: each (every thread alone, then all together, "
                                   "sharing the core's time), 1 (the first only) or 2 (two together)")
                      ->type_name("MODE")
                      ->capture_default_str()
                      ->check(CLI::Validator(
                          [](std::string& v) {
                            // The parser of the run code decides here too, so the words accepted
                            // are listed in one place.
                            return parse_smt(v) ? std::string() : fmt::format("must be each, 1 or 2, not '{}'", v);
                          },
                          "", "smt"));
  auto* per_core =
      screen_cmd->add_option("-d,--duration", sa.duration, "Time on each core, shared by its steps (--smt) and checks")
          ->type_name("DURATION")
          ->capture_default_str();
  // A time for each core and a time for all of them cannot both hold. The default of --duration
  // does not count as given, so --total alone is accepted.
  screen_cmd->add_option("--total", sa.total, "Time for the whole screening, shared by the cores")
      ->type_name("DURATION")
      ->excludes(per_core);
  // Kept because --conditions, which can ask for heat itself, excludes it.
  auto* heat_opt = screen_cmd->add_flag(
      "--heat", sa.heat, "Run the library's stress on the other CPUs while a core is under test (--conditions heat)");
  screen_cmd
      ->add_option("--conditions", sa.conditions,
                   "Repeat each core's checks under each of idle (the other CPUs idle), heat (the library's stress on "
                   "them), steps (the core's load in bursts): a list, or all")
      ->type_name("LIST")
      ->excludes(heat_opt);
  screen_cmd
      ->add_option("-m,--memory", sa.memory,
                   "The memory check's total across the CPUs (default what the process may use: MemAvailable or its "
                   "cgroup's room, less a reserve)")
      ->type_name("SIZE");
  screen_cmd->add_option("--retest", sa.retests, "Passes to repeat on a CPU after a wrong answer")
      ->type_name("N")
      ->capture_default_str();
  screen_cmd->add_option("--state", sa.state, "Record progress in FILE; the same command resumes after a crash")
      ->type_name("FILE");
  screen_cmd->add_flag("--status", sa.status,
                       "Print what the --state FILE judged, its suspect and the cores left; run nothing");
  screen_cmd
      ->add_option("--max-temp", sa.max_temp,
                   "Stop the screening (exit 6) once a core is hotter than C degrees Celsius")
      ->type_name("C")
      ->check(within(1, 150, " degrees Celsius"));
  add_json_option(screen_cmd, sa.json, "the report");
  add_prometheus_option(screen_cmd, sa.prometheus);
  add_series_option(screen_cmd, sa.series);
  add_oom_score_option(screen_cmd, sa.oom_score_adj);

  PlotArgs pa;
  auto* plot_cmd = app.add_subcommand(
      "plot", "Draw a series (and its report) as one self-contained HTML page: curves per CPU, verdict per core");
  // Positionals are filled in the order they are declared: the first word is the series, and a
  // second one is the report, which may be left out.
  plot_cmd->add_option("series", pa.series, "The series file (--series) of run, verify or screen")
      ->type_name("SERIES")
      ->required();
  plot_cmd->add_option("report", pa.report, "The report (--json) of the same command, for the verdicts")
      ->type_name("REPORT");
  plot_cmd->add_option("-o,--html", pa.html, "Write the page to FILE")->type_name("FILE")->required();

  std::string shell;
  auto* completion_cmd = app.add_subcommand("completion", "Print the bash or zsh completion script for kxstress");
  completion_cmd->add_option("shell", shell, "bash or zsh")
      ->type_name("SHELL")
      ->required()
      ->check(CLI::Validator(
          [](std::string& v) {
            return v == "bash" || v == "zsh" ? std::string() : fmt::format("must be bash or zsh, not '{}'", v);
          },
          "", "shell"));

  // A flag takes no value: --quick=2 or --no-verify=3 is a mistake, not a flag.
  for (CLI::App* sub : app.get_subcommands({}))
    for (CLI::Option* o : sub->get_options([](const CLI::Option* opt) { return opt->get_expected_max() == 0; }))
      o->disable_flag_override();
  // The word as typed, even if it names no command. It labels usage errors and any outcome whose
  // command left its name empty.
  const std::string name = argc > 1 ? argv[1] : "kxstress";
  // Takes two texts: the plain message goes into the outcome, and the shown one, which may add a
  // pointer to --help, goes to stderr at once.
  auto usage = [&](const std::string& message, const std::string& shown) {
    say(stderr, "kxstress: {}\n", shown);
    Outcome o;
    o.command = name;
    o.problem(kUsage, message);
    return o;
  };
  // Must come before the parse, whose own message would not name the word. The text already holds
  // its pointer to --help, so it serves for both arguments.
  if (const std::string unknown = unknown_first_word(app, argc, argv); !unknown.empty()) return usage(unknown, unknown);
  // --help and --version end without a verdict line: no command name.
  auto without_verdict = [&](const CLI::Error& e) {
    Outcome o;
    // app.exit prints the help or the version text and returns the exit code that goes with it.
    set_condition(o.conditions, app.exit(e));
    return o;
  };
  try {
    // In CLI11 the help and version exceptions derive from ParseError, so their handlers must
    // stand before its own; otherwise --help would end as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return without_verdict(e);
  } catch (const CLI::CallForAllHelp& e) {
    return without_verdict(e);
  } catch (const CLI::CallForVersion& e) {
    return without_verdict(e);
  } catch (const CLI::ParseError& e) {
    const CLI::App* cmd = &app; // the command, once one is named
    // The command is looked up by the first word, since an unfinished parse may not have recorded
    // it. own_words needs it to find the options that the message names.
    for (const CLI::App* sub : app.get_subcommands({}))
      if (argc > 1 && sub->check_name(argv[1])) cmd = sub;
    const std::string message = own_words(cmd, e.what());
    // The hint names the command when there is one, as in "(see kxstress run --help)", and the
    // program alone otherwise.
    return usage(message, fmt::format("{} (see kxstress{} --help)", message, cmd != &app ? " " + cmd->get_name() : ""));
  }
  // An App converts to true once it was parsed. The script is built from the whole app, so this
  // has to follow every declaration.
  if (*completion_cmd) { // the script alone on stdout: no verdict line
    say(stdout, "{}", completion_script(app, shell, completion_words()));
    return Outcome{};
  }
  // Without a filter only the parsed command is returned, so the other commands' options are not
  // looked at.
  for (const CLI::App* sub : app.get_subcommands())
    if (const std::string empty = empty_value(sub); !empty.empty())
      return usage(empty, fmt::format("{} (see kxstress {} --help)", empty, sub->get_name()));
  // Hands over the option's name rather than its value, or an empty string when it was not typed.
  ra.generic_option = pattern_opt->count() ? "--pattern" : "";
  sa.smt_given = smt_opt->count() != 0;
  // Only the parsed command's fields were written, so all can be tested together. The Prometheus
  // targets are left out because their validator refuses "-".
  json_on_stdout = ia.json == "-" || ra.json == "-" || va.json == "-" || sa.json == "-" || mo.json == "-" ||
                   ra.series == "-" || va.series == "-" || sa.series == "-";
  Outcome o;
  try {
    // Exactly one command was parsed and completion has already returned, so the last branch can
    // only be verify.
    o = *info_cmd     ? cmd_info(ia)
        : *run_cmd    ? cmd_run(ra)
        : *screen_cmd ? cmd_screen(sa)
        : *merge_cmd  ? cmd_merge(mo)
        : *plot_cmd   ? cmd_plot(pa)
                      : cmd_verify(va);
  } catch (const std::exception& e) {
    // An exception from a command becomes an outcome with the kResource status, so it still
    // reaches the caller as a result.
    o = fail(kResource, e.what());
  }
  // Help, version and completion returned earlier and stay without a name; every outcome that gets
  // here carries one.
  if (o.command.empty()) o.command = name;
  return o;
}

} // namespace kxstress
