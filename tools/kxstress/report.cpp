/*
 * Turns the outcome of a run into an exit code, a table on the terminal and a JSON document. Both
 * print_summary and json_report take their verdict from exit_code_of, so the two cannot disagree.
 * Each thread result is joined to the machine's CPU record by CPU number through find_cpu, while
 * failures and references are left to the helpers of the included headers.
 */
#include "report.h"

#include <fmt/format.h>

#include "parse.h"
#include "report_screening.h"

namespace kxstress {
namespace {

// Searches by CPU number, not by position in the vector. The result points into `m` and is null
// for an unknown CPU, so callers must test it; they show core -1 then.
const Cpu* find_cpu(const Machine& m, unsigned index) {
  for (const Cpu& c : m.cpus)
    if (c.index == index) return &c;
  return nullptr;
}

const char* status_name(KX_RunStatus s) {
  switch (s) {
  case KX_Ok:
    return "ok";
  case KX_InvalidArgument:
    return "invalid-argument";
  case KX_Unsupported:
    return "unsupported";
  default:
    return "unknown";
  }
}

bool run_error(const RunOutcome& o) {
  for (const ThreadResult& t : o.threads)
    if (t.status != KX_Ok) return true;
  return false;
}

} // namespace

int exit_code_of(const RunOutcome& o) {
  if (!o.resource_error.empty()) return kResource;
  // Tested before pinning and interrupts, so a run with one wrong answer that was also interrupted
  // returns 1, not 4.
  if (o.wrong_answers != 0 || run_error(o)) return kFailed;
  for (const ThreadResult& t : o.threads)
    if (!t.pin_error.empty()) return kResource;
  if (o.interrupted) return kInterrupted;
  return kPassed;
}

void print_summary(std::FILE* out, const Machine& m, const RunOutcome& o, const char* command) {
  // The widths here must match those of the rows below; the load column is 6 wide there as well, 5
  // for the number and 1 for the percent sign.
  fmt::print(out, "\n{:>4} {:>5} {:<22} {:<8} {:>20} {:>6} {:>8} {:>8}\n", "CPU", "core", "workload", "status",
             "result", "load", "checks", "failed");
  for (const ThreadResult& t : o.threads) {
    const Cpu* c = find_cpu(m, t.cpu);
    // CPU time as a share of wall time: 1.5 s over 2 s is 75%. A thread that recorded no wall time
    // shows 0 instead of dividing by zero.
    const double load = t.wall_seconds > 0 ? 100.0 * t.cpu_seconds / t.wall_seconds : 0;
    fmt::print(out, "{:>4} {:>5} {:<22} {:<8} {:>20} {:>5.0f}% {:>8} {:>8}\n", t.cpu, c && c->core >= 0 ? c->core : -1,
               t.workloads, status_name(t.status), t.result, load, t.rounds_passed + t.rounds_failed, t.rounds_failed);
    if (!t.pin_error.empty()) fmt::print(out, "     CPU {}: not pinned: {}\n", t.cpu, t.pin_error);
  }
  if (!o.checks.empty()) {
    std::string list;
    for (const Check& c : o.checks) list += fmt::format("  {} {}", c.name, hex_digest(c.reference, c.digest_bits));
    fmt::print(out, "\nreferences:{}\n", list);
  }
  print_failures(out, m, o.failures, o.votes, o.wrong_answers);
  const int code = exit_code_of(o);
  const char* verdict = code == kPassed        ? "PASSED"
                        : code == kFailed      ? "FAILED"
                        : code == kInterrupted ? "INTERRUPTED"
                                               : "RESOURCE PROBLEM";
  fmt::print(out, "\n{} {}: {} threads, {:.1f} s{}\n", command, verdict, o.threads.size(), o.elapsed_seconds,
             o.wrong_answers == 0 ? "" : fmt::format(", {} wrong answers", o.wrong_answers));
}

nlohmann::json json_machine(const Machine& m) {
  nlohmann::json cpus = nlohmann::json::array();
  for (const Cpu& c : m.cpus)
    cpus.push_back({{"cpu", c.index},
                    {"package", c.package},
                    {"core", c.core},
                    {"smt_sibling", c.smt_sibling},
                    {"core_type", c.core_type}});
  nlohmann::json levels = nlohmann::json::array();
  const auto why = level_explanations();
  for (const auto& w : all_workloads()) {
    // Asked of the machine this process runs on, as is the capability mask below; the other fields
    // come from `m`.
    const bool ok = KX_QueryCapabilities(w.level) == 1;
    // The explanations have no entry for the generic level, so they are indexed by level minus
    // one. The test for KX_Generic comes first and keeps that index from going below zero.
    levels.push_back({{"workload", w.name},
                      {"supported", ok},
                      {"reason", w.level == KX_Generic || ok ? "" : why[size_t(w.level) - 1]}});
  }
  return {{"processor", m.processor},
          {"os", m.os},
          {"logical_cpus", m.cpus.size()},
          {"cores", m.cores},
          {"packages", m.packages},
          {"page_size", m.page_size},
          {"timer_frequency", m.timer_frequency},
          {"capability_mask", KX_QueryAllCapabilities()},
          {"levels", levels},
          {"cpus", cpus}};
}

nlohmann::json json_report(const Machine& m, const RunOutcome& o, const ReportContext& ctx) {
  nlohmann::json threads = nlohmann::json::array();
  for (const ThreadResult& t : o.threads) {
    const Cpu* c = find_cpu(m, t.cpu);
    // A thread whose CPU is not in the machine's list is still reported, with core -1. "pinned" is
    // derived from the error text: an empty one means pinned.
    threads.push_back({{"cpu", t.cpu},
                       {"core", c ? c->core : -1},
                       {"pinned", t.pin_error.empty()},
                       {"pin_error", t.pin_error},
                       {"workloads", t.workloads},
                       {"status", status_name(t.status)},
                       {"result", t.result},
                       {"runs", t.runs},
                       {"cpu_seconds", t.cpu_seconds},
                       {"wall_seconds", t.wall_seconds},
                       {"checks_passed", t.rounds_passed},
                       {"checks_failed", t.rounds_failed}});
  }
  const int code = exit_code_of(o);
  // "version" numbers the layout of this document, apart from the tool's own version. "passed" is
  // true for exit code 0 alone, so an interrupted run without failures is not a pass.
  return {{"schema", "kxstress-report"},
          {"version", 1},
          {"tool_version", fmt::format("{}.{}.{}", KX_VERSION_MAJOR, KX_VERSION_MINOR, KX_VERSION_PATCH)},
          {"command", ctx.command},
          {"settings",
           {{"workload", ctx.workload},
            {"duration_ms", ctx.duration_ms},
            {"memory_bytes", ctx.memory_bytes},
            {"pattern", ctx.pattern},
            {"verify", ctx.verify}}},
          {"machine", json_machine(m)},
          {"elapsed_seconds", o.elapsed_seconds},
          {"interrupted", o.interrupted},
          {"exit_code", code},
          {"passed", code == kPassed},
          {"threads", threads},
          {"references", json_references(o.checks)},
          {"failures", json_failures(m, o.failures)}};
}

} // namespace kxstress
