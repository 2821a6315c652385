#include "report.h"

#include <fmt/format.h>

#include "parse.h"

namespace kxstress {
namespace {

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
  if (!o.mismatches.empty() || run_error(o)) return kFailed;
  for (const ThreadResult& t : o.threads)
    if (!t.pin_error.empty()) return kResource;
  if (o.interrupted) return kInterrupted;
  return kPassed;
}

void print_summary(std::FILE* out, const Machine& m, const RunOutcome& o, const char* command) {
  fmt::print(out, "\n{:>4} {:>5} {:<22} {:<8} {:>20} {:>6} {:>8} {:>8}\n", "CPU", "core", "workload", "status",
             "result", "load", "checks", "failed");
  for (const ThreadResult& t : o.threads) {
    const Cpu* c = find_cpu(m, t.cpu);
    const double load = t.wall_seconds > 0 ? 100.0 * t.cpu_seconds / t.wall_seconds : 0;
    fmt::print(out, "{:>4} {:>5} {:<22} {:<8} {:>20} {:>5.0f}% {:>8} {:>8}\n", t.cpu, c && c->core >= 0 ? c->core : -1,
               t.workloads, status_name(t.status), t.result, load, t.rounds_passed + t.rounds_failed, t.rounds_failed);
    if (!t.pin_error.empty()) fmt::print(out, "     CPU {}: not pinned: {}\n", t.cpu, t.pin_error);
  }
  if (!o.known_answers.empty()) {
    std::string list;
    for (const auto& [w, bits] : o.known_answers) list += fmt::format("  {} {:#010x}", info(w).name, bits);
    fmt::print(out, "\nknown answers:{}\n", list);
  }
  for (const Mismatch& x : o.mismatches) {
    const Cpu* c = find_cpu(m, x.answer.cpu);
    fmt::print(out, "WRONG ANSWER  CPU {} (core {}) {} round {} at {} (+{:.1f} s): expected {:#010x}, got {:#010x}\n",
               x.answer.cpu, c ? c->core : -1, info(x.answer.workload).name, x.answer.round, x.answer.time,
               x.answer.seconds, x.expected, x.answer.bits);
  }
  const int code = exit_code_of(o);
  const char* verdict = code == kPassed        ? "PASSED"
                        : code == kFailed      ? "FAILED"
                        : code == kInterrupted ? "INTERRUPTED"
                                               : "RESOURCE PROBLEM";
  fmt::print(out, "\n{} {}: {} threads, {:.1f} s{}\n", command, verdict, o.threads.size(), o.elapsed_seconds,
             o.mismatches.empty() ? "" : fmt::format(", {} wrong answers", o.mismatches.size()));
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
    const bool ok = KX_QueryCapabilities(w.level) == 1;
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
  nlohmann::json failures = nlohmann::json::array();
  for (const Mismatch& x : o.mismatches) {
    const Cpu* c = find_cpu(m, x.answer.cpu);
    failures.push_back({{"cpu", x.answer.cpu},
                        {"core", c ? c->core : -1},
                        {"workload", info(x.answer.workload).name},
                        {"round", x.answer.round},
                        {"expected", fmt::format("{:#010x}", x.expected)},
                        {"actual", fmt::format("{:#010x}", x.answer.bits)},
                        {"time", x.answer.time},
                        {"seconds", x.answer.seconds}});
  }
  nlohmann::json known = nlohmann::json::object();
  for (const auto& [w, bits] : o.known_answers) known[info(w).name] = fmt::format("{:#010x}", bits);
  const int code = exit_code_of(o);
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
          {"known_answers", known},
          {"failures", failures}};
}

} // namespace kxstress
