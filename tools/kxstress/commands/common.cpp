#include "commands/common.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "base/units.h"
#include "check/check.h"
#include "run/console.h"

namespace kxstress {

std::FILE* human_stream(const std::string& json, const std::string& series) {
  return json == "-" || series == "-" ? stderr : stdout;
}

std::string start_series(Series& s, const std::string& path, const Machine& m, const std::string& command,
                         const std::vector<unsigned>& cpus, telemetry::Session& tel) {
  if (path.empty()) return {};
  if (const std::string why = s.open(path); !why.empty())
    return fmt::format("cannot write the series to '{}': {}", path, why);
  s.begin(m, command, cpus, tel.telemetry());
  tel.on_sample([&s](const telemetry::Telemetry& t, const telemetry::Sample& sample) { s.add(t, sample); });
  return {};
}

void end_series(Series& s, telemetry::Session& tel, std::string& resource_error) {
  tel.on_sample({});
  if (!s.active()) return;
  if (std::string why = s.close(); !why.empty() && resource_error.empty()) resource_error = std::move(why);
}

bool select_cpus(const Machine& m, const std::string& text, std::vector<unsigned>& cpus, std::string& error) {
  std::vector<unsigned> online;
  for (const Cpu& c : m.cpus) online.push_back(c.index);
  std::sort(online.begin(), online.end());
  // An affinity the system would not tell (empty) restricts nothing.
  auto allowed = [&](unsigned cpu) {
    return m.allowed.empty() || std::binary_search(m.allowed.begin(), m.allowed.end(), cpu);
  };
  if (text == "all") {
    for (unsigned cpu : online)
      if (allowed(cpu)) cpus.push_back(cpu);
    if (cpus.empty())
      return error = fmt::format("none of the online CPUs ({}) is in this process's CPU affinity ({})",
                                 format_cpu_list(online), format_cpu_list(m.allowed)),
             false;
    return true;
  }
  const unsigned limit = online.empty() ? 0 : online.back() + 1;
  const auto parsed = parse_cpu_list(text, limit);
  if (!parsed.ok()) return error = parsed.error(), false;
  for (unsigned cpu : parsed.value()) {
    if (!std::binary_search(online.begin(), online.end(), cpu))
      return error = fmt::format("CPU {} is not online (online: {})", cpu, format_cpu_list(online)), false;
    if (!allowed(cpu))
      return error = fmt::format("CPU {} is outside this process's CPU affinity (allowed: {})", cpu,
                                 format_cpu_list(m.allowed)),
             false;
  }
  cpus = parsed.value();
  return true;
}

std::string size_memory_check(const std::string& total, size_t threads, const std::vector<Check>& checks,
                              MemorySizing& out, int& code, bool quick) {
  if (threads == 0 || std::none_of(checks.begin(), checks.end(), [](const Check& c) { return c.name == "memory"; }))
    return {};
  out.available = available_memory();
  const char* env = std::getenv("KXSTRESS_MEMORY");
  const std::string text = !total.empty() ? total : env != nullptr ? env : "";
  uint64_t bytes = 0;
  if (text.empty() && quick) {
    check::set_memory_share(0);
    out.share = check::memory_bytes();
    out.threads = threads;
    return {};
  }
  if (text.empty()) {
    code = kResource;
    if (out.available == 0) return "MemAvailable is unknown: give the memory check's size with -m";
    bytes = out.available / 100 * 85;
  } else {
    const auto parsed = parse_size(text);
    code = kUsage;
    if (!parsed.ok()) return fmt::format("-m {}: {}", text, parsed.error());
    bytes = parsed.value();
    code = kResource;
    if (out.available != 0 && bytes > out.available)
      return fmt::format("not enough free memory: the memory check's {} is more than the {} available",
                         format_size(bytes), format_size(out.available));
  }
  check::set_memory_share(bytes / threads);
  out.share = check::memory_bytes();
  out.threads = threads;
  return {};
}

void note_memory_checked(RunOutcome& o, const MemorySizing& s, const std::vector<Check>& checks) {
  if (std::none_of(checks.begin(), checks.end(), [](const Check& c) { return c.name == "memory"; })) return;
  o.memory_share = s.share;
  o.memory_available = s.available;
  o.memory_requested = s.share * s.threads;
  // Chunks swept in full, each buffer once; a buffer made again (threads of
  // a later round or step) counts again, so the total asked for bounds it.
  o.memory_checked = check::memory_verified_bytes();
  if (o.memory_requested != 0) o.memory_checked = std::min(o.memory_checked, o.memory_requested);
}

std::string no_cpus_message(const Machine& m) {
  if (!m.cpus.empty()) return {};
  return fmt::format("no CPUs found ({})", m.no_cpus_reason.empty() ? "the topology is empty" : m.no_cpus_reason);
}

namespace {

// What print_summary writes, as text.
std::string summary_text(const Machine& m, const RunOutcome& o, const char* command, int code) {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return {};
  print_summary(f, m, o, command, code);
  std::string text;
  const long size = std::ftell(f);
  if (size > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
    text.resize(size_t(size));
    text.resize(std::fread(text.data(), 1, text.size(), f));
  }
  std::fclose(f);
  return text;
}

} // namespace

supervise::Handover hand_over(const Machine& m, const RunOutcome& o, ReportContext ctx, bool summary) {
  ctx.ended_at = std::chrono::system_clock::now();
  supervise::Handover h;
  Outcome& end = h.outcome;
  end.command = ctx.command;
  end.conditions = conditions_of(o);
  if (!o.resource_error.empty()) end.problem(kResource, o.resource_error);
  end.report = json_report(m, o, ctx, end.exit_code());
  if (summary) {
    h.summary = summary_text(m, o, ctx.command.c_str(), end.exit_code());
    Conditions more = end.conditions;
    more.resource = true;
    h.summary_resource = summary_text(m, o, ctx.command.c_str(), exit_code(more));
  }
  return h;
}

Outcome end_handover(supervise::Handover h, const Destinations& d, std::FILE* out) {
  const int code = h.outcome.exit_code();
  return end_command(std::move(h.outcome), d, [&](int final_code) {
    const std::string& text = final_code == code ? h.summary : h.summary_resource;
    print_guarded(out, [&] { std::fwrite(text.data(), 1, text.size(), out); });
  });
}

Outcome end_run(const Machine& m, const RunOutcome& o, ReportContext ctx, const Destinations& d, std::FILE* out,
                bool summary) {
  ctx.ended_at = std::chrono::system_clock::now();
  Outcome end;
  end.command = ctx.command;
  end.conditions = conditions_of(o);
  if (!o.resource_error.empty()) end.problem(kResource, o.resource_error); // named on stderr as it happened
  end.report = json_report(m, o, ctx, end.exit_code());
  return end_command(std::move(end), d, [&](int code) {
    if (summary) print_guarded(out, [&] { print_summary(out, m, o, ctx.command.c_str(), code); });
  });
}

} // namespace kxstress
