// kxstress: stress and screening tool over the kx library.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <kx.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#ifdef _WIN32
#  include <io.h>
#  define isatty _isatty
#  define fileno _fileno
#else
#  include <unistd.h>
#endif

#include "fleet/finish.h"
#include "fleet/merge_command.h"
#include "interrupt.h"
#include "machine.h"
#include "parse.h"
#include "report.h"
#include "stress.h"
#include "workloads.h"

namespace kxstress {
namespace {

// Set when a --json - asks for stdout: the verdict line goes to stderr then.
bool json_on_stdout = false;

// One clear line, then the verdict line and the exit code.
int fail(int code, const std::string& message) {
  fmt::print(stderr, "kxstress: {}\n", message);
  return fleet::finish_without_report(code, message, json_on_stdout);
}

bool write_json(const std::string& path, const nlohmann::json& j, std::string& error) {
  if (path.empty()) return true;
  if (path == "-") {
    std::cout << j.dump(2) << "\n";
    return true;
  }
  std::ofstream f(path);
  if (!f || !(f << j.dump(2) << "\n")) {
    error = fmt::format("cannot write the JSON report to '{}'", path);
    return false;
  }
  return true;
}

// Resolves --cpus against the CPUs this machine has online.
bool select_cpus(const Machine& m, const std::string& text, std::vector<unsigned>& cpus, std::string& error) {
  unsigned limit = 0;
  for (const Cpu& c : m.cpus) limit = std::max(limit, c.index + 1);
  if (text == "all") {
    for (const Cpu& c : m.cpus) cpus.push_back(c.index);
    return true;
  }
  const auto parsed = parse_cpu_list(text, limit);
  if (!parsed.ok()) return error = parsed.error(), false;
  for (unsigned cpu : parsed.value()) {
    bool online = false;
    for (const Cpu& c : m.cpus) online |= c.index == cpu;
    if (!online) return error = fmt::format("CPU {} is not online", cpu), false;
  }
  cpus = parsed.value();
  return true;
}

int cmd_info(const std::string& json_path) {
  const Machine m = describe_machine();
  std::FILE* out = json_path == "-" ? stderr : stdout;
  fmt::print(out, "processor     {}\n", m.processor);
  fmt::print(out, "system        {}\n", m.os);
  fmt::print(out, "logical CPUs  {} ({} cores, {} packages)\n", m.cpus.size(), m.cores, m.packages);
  fmt::print(out, "page size     {} bytes\n", m.page_size);
  fmt::print(out, "timer         {} ticks per second\n", m.timer_frequency);
  fmt::print(out, "library       kx {}.{}.{}\n\n", KX_VERSION_MAJOR, KX_VERSION_MINOR, KX_VERSION_PATCH);
  const auto why = level_explanations();
  for (const auto& w : all_workloads()) {
    const bool ok = KX_QueryCapabilities(w.level) == 1;
    fmt::print(out, "  {:<8} {}\n", w.name,
               ok ? "supported" : fmt::format("not supported: {}", why[size_t(w.level) - 1]));
  }
  fmt::print(out, "\n{:>4} {:>8} {:>5} {:>4} {}\n", "CPU", "package", "core", "SMT", "type");
  for (const Cpu& c : m.cpus)
    fmt::print(out, "{:>4} {:>8} {:>5} {:>4} {}\n", c.index, c.package, c.core, c.smt_sibling,
               c.core_type.empty() ? "-" : c.core_type);
  std::string error;
  if (!write_json(json_path, json_machine(m), error)) return fail(kResource, error);
  return fleet::finish_without_report(kPassed, fmt::format("info {} CPUs", m.cpus.size()), json_on_stdout);
}

struct RunArgs {
  std::string workload = "auto", cpus = "all", duration = "1m", memory = "256M", pattern = "mixed", json;
  std::string verify_interval = "5s", prometheus;
  bool verify = false;
};

void status_line(bool tty, double elapsed, uint64_t duration_ms, unsigned running, uint64_t rounds, bool verify,
                 double& last_plain) {
  const std::string remaining =
      duration_ms == 0
          ? "until interrupted"
          : format_duration_ms(uint64_t(std::max(0.0, double(duration_ms) - elapsed * 1000)) / 1000 * 1000) + " left";
  const std::string checks = verify ? fmt::format(", {} check rounds", rounds) : "";
  if (tty) {
    fmt::print(stdout, "\r  {:>8.1f} s, {}, {} threads running{}   ", elapsed, remaining, running, checks);
    std::fflush(stdout);
  } else if (elapsed - last_plain >= 10.0) {
    last_plain = elapsed;
    fmt::print(stdout, "  {:.0f} s, {}, {} threads running{}\n", elapsed, remaining, running, checks);
    std::fflush(stdout);
  }
}

int cmd_run(const RunArgs& a) {
  const Machine m = describe_machine();
  RunConfig c;
  std::string error;
  const auto supported = supported_workloads();
  const auto sel = select_workloads(a.workload, supported, error);
  if (!sel) return fail(kUsage, error);
  c.rotation = sel->rotation;
  c.check_workloads = supported;
  if (!select_cpus(m, a.cpus, c.cpus, error)) return fail(kUsage, error);
  const auto duration = parse_duration_ms(a.duration);
  if (!duration.ok()) return fail(kUsage, duration.error());
  c.duration_ms = duration.value();
  const auto memory = parse_size(a.memory);
  if (!memory.ok()) return fail(kUsage, memory.error());
  if (memory.value() < 64) return fail(kUsage, fmt::format("--memory {} is below the minimum of 64 bytes", a.memory));
  c.memory_bytes = memory.value();
  const auto pattern = pattern_mode(a.pattern);
  if (!pattern)
    return fail(kUsage, fmt::format("unknown pattern '{}' (mixed, sequential, strided, random)", a.pattern));
  c.pattern = *pattern;
  const auto interval = parse_duration_ms(a.verify_interval);
  if (!interval.ok()) return fail(kUsage, interval.error());
  if (interval.value() < 100) return fail(kUsage, "--verify-interval must be at least 100ms");
  c.slice_ms = interval.value();
  c.verify = a.verify;

  bool memory_run = false;
  for (Workload w : c.rotation) memory_run |= w == Workload::Generic;
  if (memory_run) {
    const uint64_t need = c.memory_bytes * c.cpus.size(), free = available_memory();
    if (c.memory_bytes > UINT64_MAX / c.cpus.size() || (free != 0 && need > free))
      return fail(kResource, fmt::format("not enough free memory: {} threads x {} needs {}, {} available",
                                         c.cpus.size(), format_size(c.memory_bytes),
                                         format_size(c.memory_bytes * c.cpus.size()), format_size(free)));
  }

  std::FILE* out = a.json == "-" ? stderr : stdout;
  std::string names;
  for (Workload w : c.rotation) append_name(names, info(w).name);
  fmt::print(out, "kxstress run: {} on {} CPUs for {}{}{}\n", names, c.cpus.size(),
             c.duration_ms ? format_duration_ms(c.duration_ms) : "until interrupted",
             memory_run ? fmt::format(", {} per thread, {} pattern", format_size(c.memory_bytes), a.pattern) : "",
             c.verify ? ", with known-answer checks" : "");
  std::fflush(out);

  install_interrupt_handlers();
  const bool tty = a.json != "-" && isatty(fileno(stdout));
  double last_plain = 0;
  const RunOutcome o = run_stress(m, c, [&](double elapsed, unsigned running, uint64_t rounds) {
    status_line(tty, elapsed, c.duration_ms, running, rounds, c.verify, last_plain);
  });
  if (tty) fmt::print("\n");
  if (!o.resource_error.empty()) return fail(kResource, o.resource_error);
  print_summary(out, m, o, "run");
  ReportContext ctx{"run", a.workload, c.duration_ms, c.memory_bytes, a.pattern, c.verify};
  const nlohmann::json report = json_report(m, o, ctx);
  if (!write_json(a.json, report, error)) return fail(kResource, error);
  return fleet::finish_command(report, exit_code_of(o), {a.prometheus, a.json == "-"});
}

int cmd_verify(const std::string& cpus_text, unsigned rounds, const std::string& json, const std::string& prometheus) {
  const Machine m = describe_machine();
  std::vector<unsigned> cpus;
  std::string error;
  if (!select_cpus(m, cpus_text, cpus, error)) return fail(kUsage, error);
  if (rounds == 0) return fail(kUsage, "--rounds must be at least 1");
  const auto supported = supported_workloads();
  std::FILE* out = json == "-" ? stderr : stdout;
  fmt::print(out, "kxstress verify: {} rounds of known-answer checks on {} CPUs\n", rounds, cpus.size());
  install_interrupt_handlers();
  const RunOutcome o = run_verify(m, cpus, supported, rounds, library_answer);
  print_summary(out, m, o, "verify");
  ReportContext ctx{"verify", "vector", 0, 0, "", true};
  const nlohmann::json report = json_report(m, o, ctx);
  if (!write_json(json, report, error)) return fail(kResource, error);
  return fleet::finish_command(report, exit_code_of(o), {prometheus, json == "-"});
}

} // namespace
} // namespace kxstress

int main(int argc, char** argv) {
  using namespace kxstress;
  CLI::App app{"kxstress: processor stress and faulty-core screening with the kx library"};
  app.set_version_flag("--version",
                       fmt::format("kxstress {}.{}.{}", KX_VERSION_MAJOR, KX_VERSION_MINOR, KX_VERSION_PATCH));
  app.require_subcommand(1);

  std::string info_json;
  auto* info_cmd = app.add_subcommand("info", "Describe the processor, its topology and the runs it supports");
  info_cmd->add_option("--json", info_json, "Also write the description as JSON to FILE (- for stdout)");

  RunArgs ra;
  auto* run_cmd = app.add_subcommand("run", "Stress the selected CPUs, one pinned thread each");
  run_cmd->add_option("-w,--workload", ra.workload, "auto|generic|sse2|avx|avx2|avx512|all")->capture_default_str();
  run_cmd->add_option("-c,--cpus", ra.cpus, "CPU list such as 0-3,8, or all")->capture_default_str();
  run_cmd->add_option("-d,--duration", ra.duration, "90s, 10m, 1h30m; 0 runs until interrupted")->capture_default_str();
  run_cmd->add_option("-m,--memory", ra.memory, "Buffer per thread for the generic run (256M, 2G)")
      ->capture_default_str();
  run_cmd->add_option("-p,--pattern", ra.pattern, "mixed|sequential|strided|random")->capture_default_str();
  run_cmd->add_flag("--verify", ra.verify, "Interleave known-answer checks on every thread");
  run_cmd->add_option("--verify-interval", ra.verify_interval, "Time between checks (and rotations)")
      ->capture_default_str();
  run_cmd->add_option("--json", ra.json, "Write the report as JSON to FILE (- for stdout)");
  run_cmd->add_option("--prometheus", ra.prometheus,
                      "Write the result as Prometheus metrics to FILE (textfile collector)");

  std::string verify_cpus = "all", verify_json, verify_prometheus;
  unsigned rounds = 5;
  bool quick = false;
  auto* verify_cmd = app.add_subcommand("verify", "Check every CPU's vector units against the known answers");
  verify_cmd->add_option("-c,--cpus", verify_cpus, "CPU list such as 0-3,8, or all")->capture_default_str();
  verify_cmd->add_option("-r,--rounds", rounds, "Rounds of checks")->capture_default_str();
  verify_cmd->add_option("--json", verify_json, "Write the report as JSON to FILE (- for stdout)");
  verify_cmd->add_option("--prometheus", verify_prometheus,
                         "Write the result as Prometheus metrics to FILE (textfile collector)");
  verify_cmd->add_flag("--quick", quick, "The health check: one round of every check on every CPU, in seconds")
      ->excludes(verify_cmd->get_option("--rounds"));

  fleet::MergeOptions mo;
  auto* merge_cmd = app.add_subcommand("merge", "Judge many hosts' reports together: the fleet table");
  merge_cmd->add_option("reports", mo.reports, "Report files, or directories of *.json reports")->required();
  merge_cmd->add_option("--since", mo.since, "Flag hosts without a report since this UTC time or duration ago (36h)");
  merge_cmd->add_option("--json", mo.json, "Also write the fleet report as JSON to FILE (- for stdout)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    fmt::print(stderr, "kxstress: {} (see kxstress --help)\n", e.what());
    return fleet::finish_without_report(kUsage, e.what(), false);
  }
  json_on_stdout = info_json == "-" || ra.json == "-" || verify_json == "-" || mo.json == "-";
  try {
    if (*info_cmd) return cmd_info(info_json);
    if (*run_cmd) return cmd_run(ra);
    if (*merge_cmd) return fleet::run_merge(mo);
    return cmd_verify(verify_cpus, quick ? 1 : rounds, verify_json, verify_prometheus);
  } catch (const std::exception& e) {
    fmt::print(stderr, "kxstress: {}\n", e.what());
    return fleet::finish_without_report(kResource, e.what(), json_on_stdout);
  }
}
