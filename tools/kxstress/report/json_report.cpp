/*
 * Turns the outcome of a run into its condition flags, the table on the terminal and the JSON
 * document. Both writers only read the outcome and are handed an exit code that is already
 * settled, so neither can change the verdict. slow_ratio and short_cpu_share decide whether a CPU
 * counts as slow or as short of its time, and the JSON warnings are built on their answers. An
 * optional value that was not measured is written as null in the document, and a missing speed
 * shows as a dash in the table.
 */
#include "report/json_report.h"

#include "base/printable.h"
#include "platform/input_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/units.h"
#include "report/check_rates.h"
#include "report/failures.h"
#include "telemetry/session.h"

namespace kxstress {
namespace {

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

// One thread whose status is not KX_Ok is enough: conditions_of then counts the run as failed,
// even with no wrong answer.
bool run_error(const RunOutcome& o) {
  for (const ThreadResult& t : o.threads)
    if (t.status != KX_Ok) return true;
  return false;
}

std::string names_of(const std::vector<Workload>& ws) {
  std::string out;
  for (Workload w : ws) append_name(out, info(w).name);
  return out;
}

// Starts from an explicit array because a default json value is null, and an empty list would then
// be written as null instead of [].
nlohmann::json name_array(const std::vector<Workload>& ws) {
  nlohmann::json out = nlohmann::json::array();
  for (Workload w : ws) out.push_back(info(w).name);
  return out;
}

// Where a CPU sits, as every thread and failure entry carries it.
nlohmann::json placement(const Machine& m, unsigned cpu) {
  // A CPU that is not found in the machine gets -1 for package and core, 0 for the sibling and an
  // empty core type, so the entry keeps its keys.
  const Cpu* c = find_cpu(m, cpu);
  return {{"cpu", cpu},
          {"package", c ? c->package : -1},
          {"core", c ? c->core : -1},
          {"smt_sibling", c ? c->smt_sibling : 0},
          {"core_type", c ? c->core_type : ""}};
}

nlohmann::json json_throughput(const Throughput& t) {
  auto value = [](const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return {{"results_per_s", value(t.results_per_s)},
          {"gb_per_s", value(t.gb_per_s)},
          {"ratio_to_median", value(t.ratio_to_median)}};
}

// A thread gets at most one of the two kinds, because slow_ratio returns nothing for a thread that
// short_cpu_share reports. The slow CPUs come first, then those short of CPU time.
nlohmann::json json_warnings(const RunOutcome& o) {
  nlohmann::json out = nlohmann::json::array();
  for (const ThreadResult& t : o.threads)
    if (const auto r = slow_ratio(t))
      out.push_back({{"kind", "slow_cpu"},
                     {"cpu", t.cpu},
                     {"ratio_to_median", *r},
                     {"message", fmt::format("CPU {} ran its checks at {:.2f} of the median CPU's rate (under {:.2f})",
                                             t.cpu, *r, kSlowRatio)}});
  // The test is for a share being present, not for its value: a thread that got 0.0 of its CPU is
  // still warned of.
  for (const ThreadResult& t : o.threads)
    if (const auto share = short_cpu_share(t))
      out.push_back({{"kind", "cpu_share"},
                     {"cpu", t.cpu},
                     {"cpu_share", *share},
                     {"message", fmt::format("CPU {} thread got {:.0f}% of its CPU (under {:.0f}%): another process "
                                             "shares it, so it was not fully stressed",
                                             t.cpu, 100 * *share, 100 * kMinCpuShare)}});
  return out;
}

// The telemetry section with what was not measured said so: a count whose
// source is unavailable is null, not 0, so that no one reads "no machine
// checks" where nothing could see them.
nlohmann::json honest_telemetry(nlohmann::json t) {
  // Without both keys the telemetry is returned unchanged, since the loops below index them.
  if (!t.is_object() || !t.contains("sources") || !t.contains("cpus")) return t;
  std::map<std::string, bool> available;
  for (const auto& src : t["sources"])
    if (src.contains("name")) available[src["name"].get<std::string>()] = src.value("available", false);
  static const std::pair<const char*, const char*> counts[] = {{"mce", "machine_checks"},
                                                               {"dfr", "machine_checks"},
                                                               {"thermal_interrupts", "machine_checks"},
                                                               {"threshold_interrupts", "machine_checks"},
                                                               {"throttle_events", "thermal_throttle"}};
  // Looking up a source that was not listed inserts false, so its counts become null like those of
  // a source listed as unavailable. With machine_checks unavailable, an mce of 0 becomes null. A
  // count the CPU does not carry is not added.
  for (auto& cpu : t["cpus"])
    for (const auto& [count, source] : counts)
      if (cpu.contains(count) && !available[source]) cpu[count] = nullptr;
  return t;
}

} // namespace

void print_throughput(std::FILE* out, const std::vector<ThreadResult>& threads) {
  // Also true for an empty list, so without a single ratio even the heading is left out.
  if (std::none_of(threads.begin(), threads.end(), [](const ThreadResult& t) { return t.throughput.ratio_to_median; }))
    return;
  fmt::print(out, "\nspeed: each CPU's throughput against the median CPU's on the same checks\n");
  std::string line;
  for (const ThreadResult& t : threads) {
    const auto& r = t.throughput.ratio_to_median;
    const std::string entry = fmt::format("{:>4}: {:>4}", t.cpu, r ? fmt::format("{:.2f}", *r) : "-");
    // The 2 is the gap before the next entry. Entries of 10 characters, such as "  12: 1.00", fill
    // 70 columns when there are six; a seventh would make 82, so the line is written out first.
    if (!line.empty() && line.size() + 2 + entry.size() > 80) {
      fmt::print(out, "{}\n", line);
      line.clear();
    }
    line += (line.empty() ? "" : "  ") + entry;
  }
  // The last line is still pending here. It cannot be empty: there is at least one thread, and
  // each flush in the loop is followed at once by an append.
  fmt::print(out, "{}\n", line);
}

// The bound is exclusive, so a ratio of exactly 0.8 is not slow, and a CPU without a ratio is not
// judged.
std::optional<double> slow_ratio(const ThreadResult& t) {
  const auto& r = t.throughput.ratio_to_median;
  // A thread short of its CPU is slow for that reason, and is warned of so.
  if (!r || *r >= kSlowRatio || short_cpu_share(t)) return std::nullopt;
  return r;
}

// With 10 s of wall time, 8.5 s of CPU time gives 0.85, which is returned, while 9 s gives 0.9 and
// is enough. Dropping runs under a second first also keeps a wall time of zero out of the
// division.
std::optional<double> short_cpu_share(const ThreadResult& t) {
  if (t.wall_seconds < 1.0 || !t.cpu_time_known) return std::nullopt;
  const double share = t.cpu_seconds / t.wall_seconds;
  if (share >= kMinCpuShare) return std::nullopt;
  return share;
}

// Several conditions can hold at once, for example a wrong answer and an interrupt. Each is
// recorded here, and reducing them to one exit code is left to exit_code.
Conditions conditions_of(const RunOutcome& o) {
  Conditions c;
  c.failed = o.wrong_answers != 0 || run_error(o);
  // No thread ran: a resource problem, unless an interrupt came first.
  c.resource = !o.resource_error.empty() || (o.threads.empty() && !o.interrupted);
  // One thread that could not be pinned makes this a resource problem even if its answers were
  // right, since it may have run on other CPUs than the one it names.
  for (const ThreadResult& t : o.threads) c.resource |= !t.pin_error.empty();
  c.interrupted = o.interrupted;
  // The telemetry pointer may be null. Both flags then stay false, which means that nothing was
  // watched, not that nothing happened.
  c.hardware_errors = o.telemetry && o.telemetry->hardware_errors();
  c.temperature_limit = o.telemetry && o.telemetry->limit_reached();
  return c;
}

std::string memory_shrink_line(const RunOutcome& o) {
  const auto& k = o.memory_shrink;
  if (!k) return {};
  return fmt::format("memory check: {} verified, shrunk from {} to {} under {} at {:.0f} s",
                     format_size(o.memory_checked), format_size(k->from_bytes), format_size(k->to_bytes),
                     shrink_reason_text(k->reason), k->at_seconds);
}

// The table and the findings come before the verdict, and only the notice about a redirected sysfs
// root can follow it. The exit code is merely put into words here, so it must be final before the
// call.
void print_summary(std::FILE* out, const Machine& m, const RunOutcome& o, const char* command, int exit_code,
                   bool verbose) {
  // 80 columns: 4 + 3 + 4 + 22 (workloads) + 18 (a generic result) + 4 + 7 + 5 + 5, and 8 spaces.
  // "checks" counts check rounds, "wrong" the rounds with a wrong answer,
  // "speed" the CPU's throughput against the median CPU's on the same checks.
  constexpr size_t kWorkloads = 22;
  fmt::print(out, "\n{:>4} {:>3} {:>4} {:<22} {:>18} {:>5} {:>4} {:>7} {:>5}\n", "CPU", "pkg", "core", "workloads",
             "result", "speed", "load", "checks", "wrong");
  for (const ThreadResult& t : o.threads) {
    const Cpu* c = find_cpu(m, t.cpu);
    // CPU time over wall time, so 9 s out of 10 s shows as 90%. A thread without wall time shows 0
    // instead of dividing by zero.
    const double load = t.wall_seconds > 0 ? 100.0 * t.cpu_seconds / t.wall_seconds : 0;
    std::string names = names_of(t.workloads);
    // 19 characters and three dots fill the 22 of the column exactly.
    if (names.size() > kWorkloads) names = names.substr(0, kWorkloads - 3) + "...";
    // A run that returned an error status left no result: show the status.
    const std::string result = t.status == KX_Ok ? t.result : status_name(t.status);
    const auto& r = t.throughput.ratio_to_median;
    fmt::print(out, "{:>4} {:>3} {:>4} {:<22} {:>18} {:>5} {:>3.0f}% {:>7} {:>5}\n", t.cpu, c ? c->package : -1,
               c ? c->core : -1, names, result, r ? fmt::format("{:.2f}", *r) : "-", load,
               t.rounds_passed + t.rounds_failed, t.rounds_failed);
    if (!t.pin_error.empty()) fmt::print(out, "     CPU {} not pinned: {}\n", t.cpu, t.pin_error);
  }
  // The detail behind the table: what each check ran at, what it was judged
  // against, how much memory was swept, what the telemetry could not see.
  if (verbose) {
    print_rates_by_check(out, rates_by_check(o.threads));
    if (!o.checks.empty()) {
      fmt::print(out, "\nreferences:\n");
      for (const Check& c : o.checks)
        fmt::print(out, "  {:<18} {}\n", c.name,
                   c.by_agreement ? "judged by agreement" : hex_digest(c.reference, c.digest_bits));
    }
    if (o.memory_checked != 0) {
      // A size of 0 leaves its clause out, since the percentage would divide by it; the size asked
      // for is handled the same way below. 4 GiB verified with 16 GiB available reads as 25.0%.
      const std::string of = o.memory_available == 0
                                 ? std::string()
                                 : fmt::format(" of {} available ({:.1f}%)", format_size(o.memory_available),
                                               100.0 * double(o.memory_checked) / double(o.memory_available));
      const std::string asked = o.memory_requested == 0
                                    ? std::string()
                                    : fmt::format(" ({:.1f}% of the {} asked for)",
                                                  100.0 * double(o.memory_checked) / double(o.memory_requested),
                                                  format_size(o.memory_requested));
      fmt::print(out, "\nmemory check: {} verified{}{}, {} a thread\n", format_size(o.memory_checked), asked, of,
                 format_size(o.memory_share));
    }
    // Needs both a measured fraction and at least one check; json_report keeps the same rule and
    // writes null otherwise.
    if (const auto judged = judged_fraction(o.threads); judged && !o.checks.empty())
      fmt::print(out, "\njudged: {:.1f}% of the threads' wall time inside checked passes\n", 100.0 * *judged);
  }
  if (o.telemetry) o.telemetry->print_summary(out, verbose);
  // The findings, the warnings (a line each, naming the CPUs), the verdict.
  print_failures(out, m, o.failures, o.votes, o.wrong_answers, dimm_evidence(o.telemetry.get()));
  if (const std::string line = memory_shrink_line(o); !line.empty()) fmt::print(out, "\n{}\n", line);
  print_cpu_warnings(out, o.threads);
  // A run without checks says so beside its verdict, so that a pass is not read as proof that
  // answers were compared.
  fmt::print(out, "\n{} {}{}: {}, {:.1f} s{}\n", command, verdict_text(exit_code), o.checked ? "" : ", not checked",
             count_of(o.threads.size(), "thread"), o.elapsed_seconds,
             o.wrong_answers == 0 ? "" : ", " + count_of(o.wrong_answers, "wrong answer"));
  if (const std::string root = sysfs_root_override(); !root.empty())
    fmt::print(out, "\nBLINDED: telemetry read from KXSTRESS_SYSFS_ROOT, not from this machine:\n  {}\n",
               printable(root));
}

nlohmann::json json_machine(const Machine& m) {
  nlohmann::json cpus = nlohmann::json::array();
  for (const Cpu& c : m.cpus) cpus.push_back(placement(m, c.index));
  nlohmann::json levels = nlohmann::json::array();
  // The explanations are indexed by the level less one, so level 3 reads entry 2. KX_Generic has
  // no entry and must be tested before the index is used; it gets an empty reason, as does a level
  // that is supported.
  const auto why = level_explanations();
  for (const auto& w : all_workloads()) {
    const bool ok = KX_QueryCapabilities(w.level) == 1;
    levels.push_back({{"workload", w.name},
                      {"supported", ok},
                      {"reason", w.level == KX_Generic || ok ? "" : why[size_t(w.level) - 1]}});
  }
  return {{"processor", m.processor},
          {"cpu",
           {{"vendor", m.cpu_id.vendor},
            {"family", m.cpu_id.family},
            {"model", m.cpu_id.model},
            {"stepping", m.cpu_id.stepping},
            {"microcode", m.cpu_id.microcode}}},
          {"dmi", {{"vendor", m.dmi.vendor}, {"product", m.dmi.product}, {"serial", m.dmi.serial}}},
          {"logical_cpus", m.cpus.size()},
          {"cores", m.cores},
          {"packages", m.packages},
          {"allowed_cpus", m.allowed},
          {"page_size", m.page_size},
          {"timer_frequency", m.timer_frequency},
          {"timer_source", m.timer_source},
          {"capability_mask", KX_QueryAllCapabilities()},
          {"levels", levels},
          {"cpus", cpus}};
}

nlohmann::json json_workers(const RunOutcome& o) {
  // Null means that no worker processes were used; when workers ran and none was lost, "lost" is
  // an empty array instead.
  if (o.workers == 0) return nullptr;
  nlohmann::json lost = nlohmann::json::array();
  for (const WorkerLoss& l : o.worker_losses)
    lost.push_back({{"classification", l.classification},
                    {"signal", l.signal},
                    {"cpus_in_passes", l.cpus},
                    {"cpu", l.cpu ? nlohmann::json(*l.cpu) : nlohmann::json(nullptr)},
                    {"check", l.check},
                    {"seed", l.seed ? nlohmann::json(*l.seed) : nlohmann::json(nullptr)},
                    {"resident_bytes", l.memory_bytes},
                    {"detail", l.detail}});
  return {{"started", o.workers}, {"lost", lost}};
}

nlohmann::json json_report(const Machine& m, const RunOutcome& o, const ReportContext& ctx, int exit_code) {
  nlohmann::json threads = nlohmann::json::array();
  for (const ThreadResult& t : o.threads) {
    // Keyed by workload name and created as an object, so a thread without results gives {} rather
    // than null.
    nlohmann::json results = nlohmann::json::object();
    for (const auto& [w, text] : t.results) results[info(w).name] = text;
    // The thread's own fields are merged into its placement, so a key added below must not reuse a
    // placement key or it would replace it.
    nlohmann::json e = placement(m, t.cpu);
    e.update({{"workloads", name_array(t.workloads)},
              {"results", results},
              {"status", status_name(t.status)},
              {"pinned", t.pin_error.empty()},
              {"pin_error", t.pin_error},
              {"runs", t.runs},
              {"cpu_seconds", t.cpu_seconds},
              {"wall_seconds", t.wall_seconds},
              {"judged_seconds", t.judged_seconds},
              {"checks_passed", t.rounds_passed},
              {"checks_failed", t.rounds_failed},
              {"checks", t.checks},
              {"throughput", json_throughput(t.throughput)}});
    threads.push_back(std::move(e));
  }
  const std::string version = fmt::format("{}.{}.{}", KX_VERSION_MAJOR, KX_VERSION_MINOR, KX_VERSION_PATCH);
  auto optional = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  // The braces become an object only while each element is a pair that starts with a string; one
  // entry of another shape turns that level into an array. Conditional values need one type, so
  // both branches are json. "memory_check" is null when nothing was verified, and its fraction is
  // null when no size was asked for, which avoids dividing by zero: 3 GiB verified of 4 GiB
  // requested gives 0.75. The verdict, exit code and passed flag derive from the same number and
  // so agree.
  return {
      {"schema", "kxstress-report"},
      {"version", 2},
      {"tool_version", version},
      {"library_version", version},
      {"build_id", build_id()},
      {"command", ctx.command},
      {"host", {{"hostname", m.host.hostname}, {"kernel", m.host.kernel}, {"os", m.host.os}}},
      {"started_at", format_utc(ctx.started_at)},
      {"ended_at", format_utc(ctx.ended_at)},
      {"settings",
       {{"workloads", name_array(ctx.workloads)},
        {"cpus", ctx.cpus},
        {"duration_ms", ctx.duration_ms},
        {"verify", ctx.verify},
        {"load", ctx.load},
        {"verify_interval_ms", optional(ctx.verify_interval_ms)},
        {"rounds", optional(ctx.rounds)},
        {"pattern", ctx.pattern},
        {"memory_bytes", ctx.memory_bytes},
        {"max_temp_c", optional(ctx.max_temp_c)},
        {"oom_score_adj", optional(o.oom_score_adj)}}},
      {"machine", json_machine(m)},
      {"memory_check",
       o.memory_checked == 0
           ? nlohmann::json(nullptr)
           : nlohmann::json{{"verified_bytes", o.memory_checked},
                            {"requested_bytes", o.memory_requested},
                            {"verified_fraction", o.memory_requested == 0 ? nlohmann::json(nullptr)
                                                                          : nlohmann::json(double(o.memory_checked) /
                                                                                           double(o.memory_requested))},
                            {"bytes_per_thread", o.memory_share},
                            {"available_bytes", o.memory_available},
                            {"reserve_bytes", memory_reserve(o.memory_room)},
                            {"cgroup", o.memory_room.cgroup_room
                                           ? nlohmann::json{{"path", o.memory_room.cgroup},
                                                            {"limit_bytes", o.memory_room.cgroup_limit},
                                                            {"room_bytes", *o.memory_room.cgroup_room}}
                                           : nlohmann::json(nullptr)},
                            {"shrunk", o.memory_shrink
                                           ? nlohmann::json{{"from_bytes", o.memory_shrink->from_bytes},
                                                            {"to_bytes", o.memory_shrink->to_bytes},
                                                            {"at_seconds", o.memory_shrink->at_seconds},
                                                            {"reason", shrink_reason_name(o.memory_shrink->reason)}}
                                           : nlohmann::json(nullptr)}}},
      {"elapsed_seconds", o.elapsed_seconds},
      {"judged_fraction", o.checks.empty() ? nlohmann::json(nullptr) : optional(judged_fraction(o.threads))},
      {"interrupted", o.interrupted},
      {"threads", threads},
      {"references", json_references(o.checks)},
      {"failures", json_failures(m, o.failures, dimm_evidence(o.telemetry.get()))},
      {"warnings", json_warnings(o)},
      {"telemetry", honest_telemetry(telemetry::report_telemetry(o.telemetry.get()))},
      {"hardware_errors", telemetry::report_hardware_errors(o.telemetry.get())},
      {"series", ctx.series.empty() ? nlohmann::json(nullptr) : nlohmann::json(ctx.series)},
      {"workers", json_workers(o)},
      {"sysfs_root", sysfs_root_override().empty() ? nlohmann::json(nullptr) : nlohmann::json(sysfs_root_override())},
      {"verdict", verdict_text(exit_code)},
      {"exit_code", exit_code},
      {"passed", exit_code == kPassed}};
}

} // namespace kxstress
