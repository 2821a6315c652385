/*
 * Steps that commands share before, during and after a run: choosing the output stream, the CPUs,
 * the memory check's size and the OOM score, recording a series, and ending with a report and
 * summary. Most steps that can fail hand back the reason as text, where empty means success.
 * size_memory_check fills a MemorySizing that note_memory_checked later copies into the
 * RunOutcome. A command ends through end_run in one go, or through hand_over, whose prepared texts
 * end_handover prints later.
 */
#include "commands/common.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/units.h"
#include "check/check.h"
#include "platform/oom_score.h"
#include "run/console.h"

namespace kxstress {

std::FILE* human_stream(const std::string& json, const std::string& series) {
  return json == "-" || series == "-" ? stderr : stdout;
}

// The sample callback holds a reference to `s`, so `s` must stay alive until end_series removes
// it. begin comes before the callback is set, so no sample can get into the series ahead of its
// opening part.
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
  // The callback goes first, so that no sample is added to a series being closed; it is cleared
  // even when no series was active.
  tel.on_sample({});
  if (!s.active()) return;
  // close runs in any case, but its error is kept only if there is no earlier one: the first
  // problem is the one reported.
  if (std::string why = s.close(); !why.empty() && resource_error.empty()) resource_error = std::move(why);
}

bool select_cpus(const Machine& m, const std::string& text, std::vector<unsigned>& cpus, std::string& error) {
  std::vector<unsigned> online;
  for (const Cpu& c : m.cpus) online.push_back(c.index);
  // Sorted for the binary searches below and so that back() is the highest index. m.allowed is
  // searched the same way and must come sorted too.
  std::sort(online.begin(), online.end());
  // An affinity the system would not tell (empty) restricts nothing.
  auto allowed = [&](unsigned cpu) {
    return m.allowed.empty() || std::binary_search(m.allowed.begin(), m.allowed.end(), cpu);
  };
  // "all" quietly leaves out CPUs outside the affinity, while a CPU named in a list is refused for
  // it. This branch appends, so `cpus` should come in empty.
  if (text == "all") {
    for (unsigned cpu : online)
      if (allowed(cpu)) cpus.push_back(cpu);
    if (cpus.empty())
      return error = fmt::format("none of the online CPUs ({}) is in this process's CPU affinity ({})",
                                 format_cpu_list(online), format_cpu_list(m.allowed)),
             false;
    return true;
  }
  // One past the highest online index: with 0-3 and 8 online the limit is 9. Index 5 is below
  // that, and the online test in the loop is what turns it down.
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
  // Set only after every CPU has passed, so a refused list leaves the caller's vector as it was.
  cpus = parsed.value();
  return true;
}

namespace {

// What limits the room, for a message: MemAvailable, or the cgroup.
std::string room_detail(const MemoryRoom& room) {
  // The cgroup is named when it leaves less than MemAvailable, or when MemAvailable is unknown,
  // which is written as 0.
  if (room.cgroup_room && (room.available == 0 || *room.cgroup_room < room.available))
    return fmt::format("cgroup {}: {} of its {} limit left", room.cgroup, format_size(*room.cgroup_room),
                       format_size(room.cgroup_limit));
  return fmt::format("MemAvailable {}", format_size(room.available));
}

} // namespace

// Returns the bytes for each of threads x buffers, or 0 with the reason in `why`. A zero thread or
// buffer count is taken as 1. The answer never exceeds `most`, so a small request may end up below
// kMemoryFloor.
uint64_t fit_per_buffer(const MemoryRoom& room, uint64_t threads, uint64_t buffers, uint64_t most, std::string& why) {
  const uint64_t n = std::max<uint64_t>(1, threads) * std::max<uint64_t>(1, buffers);
  if (room.available == 0 && !room.cgroup_room) return most; // nothing known: as asked
  // Rounded down to whole 4096-byte steps: 10,000,000 usable bytes for 3 buffers are 3,333,333
  // each, which become 3,330,048.
  const uint64_t fits = memory_usable(room) / n / 4096 * 4096;
  if (fits >= kMemoryFloor) return std::min(most, fits);
  // The usable share is too small, so the floor is tried against memory_free, the figure that
  // beyond_free also uses.
  if (memory_free(room) / n >= kMemoryFloor) return std::min(most, kMemoryFloor);
  why = fmt::format("not enough free memory: {} x {} needs {}, and this process may use {} ({})", count_of(n, "buffer"),
                    format_size(kMemoryFloor), format_size(n * kMemoryFloor), format_size(memory_free(room)),
                    room_detail(room));
  return 0;
}

// Unknown room refuses nothing, and a request for exactly the free amount is accepted.
std::string beyond_free(const MemoryRoom& room, uint64_t bytes, const std::string& what) {
  if (room.available == 0 && !room.cgroup_room) return {};
  if (bytes <= memory_free(room)) return {};
  return fmt::format("not enough free memory: {} is more than the {} this process may use ({})", what,
                     format_size(memory_free(room)), room_detail(room));
}

// The size comes from -m, else from KXSTRESS_MEMORY, else from what fits; a quick run with neither
// leaves it to the check. `code` is set ahead of each step that may fail, so it means something
// only when the returned text is not empty.
std::string size_memory_check(const std::string& total, size_t threads, const std::vector<Check>& checks,
                              MemorySizing& out, int& code, bool quick) {
  if (threads == 0 || std::none_of(checks.begin(), checks.end(), [](const Check& c) { return c.name == "memory"; }))
    return {};
  out.room = read_memory_room();
  out.available = out.room.available;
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
    // Must come before the fit: for unknown room fit_per_buffer returns its cap, here UINT64_MAX,
    // and multiplying that by the threads would overflow.
    if (out.room.available == 0 && !out.room.cgroup_room)
      return "MemAvailable is unknown: give the memory check's size with -m";
    std::string why;
    bytes = fit_per_buffer(out.room, threads, 1, UINT64_MAX, why) * threads;
    if (bytes == 0) return why;
  } else {
    const auto parsed = parse_size(text);
    code = kUsage;
    // The message names where the bad size came from, since a user may not know that the
    // environment set it.
    if (!parsed.ok()) return fmt::format("{}{}: {}", total.empty() ? "KXSTRESS_MEMORY=" : "-m ", text, parsed.error());
    bytes = parsed.value();
    code = kResource;
    if (std::string why = beyond_free(out.room, bytes, "the memory check's " + format_size(bytes)); !why.empty())
      return why;
  }
  // The total is split evenly and the remainder dropped. The share is then read back from the
  // check, so that what gets reported is the size the check itself states.
  check::set_memory_share(bytes / threads);
  out.share = check::memory_bytes();
  out.threads = threads;
  return {};
}

std::optional<int> apply_oom_score_adj(const std::string& setting, std::string& error) {
  if (setting == "keep") return oom_score_adj();
  if (setting.empty()) {
    std::string ignored; // raising it is a courtesy to the host: where it cannot be, the run goes on
    return set_oom_score_adj(kDefaultOomScoreAdj, true, ignored);
  }
  int value = 0;
  // The whole text must be used up, so "12x" is refused, as is "+5", because from_chars takes no
  // plus sign. Only this explicit number passes `error` on to the caller; the default above
  // ignores a failure.
  const auto [end, ec] = std::from_chars(setting.data(), setting.data() + setting.size(), value);
  if (ec != std::errc() || end != setting.data() + setting.size() || value < -1000 || value > 1000) {
    error = fmt::format("--oom-score-adj {}: must be keep or a number from -1000 to 1000", setting);
    return std::nullopt;
  }
  return set_oom_score_adj(value, false, error);
}

void note_memory_checked(RunOutcome& o, const MemorySizing& s, const std::vector<Check>& checks,
                         const std::optional<MemoryShrink>& shrink) {
  if (std::none_of(checks.begin(), checks.end(), [](const Check& c) { return c.name == "memory"; })) return;
  o.memory_share = s.share;
  o.memory_available = s.available;
  // Built from the share, not from the size the user typed, so it leaves out what the division
  // among the threads dropped.
  o.memory_requested = s.share * s.threads;
  o.memory_room = s.room;
  o.memory_shrink = shrink;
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
std::string summary_text(const Machine& m, const RunOutcome& o, const ReportContext& ctx, int code) {
  // print_summary writes to a FILE, so a temporary one catches its text. The end position gives
  // the length, and the second resize cuts the text to what was really read. Without a temporary
  // file the summary is empty.
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return {};
  print_summary(f, m, o, ctx.command.c_str(), code, ctx.verbose);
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

// Prepares all that the ending needs, so that end_handover can finish without the Machine or the
// RunOutcome. The resource error is added before the report is made, because the exit code in the
// report depends on it.
supervise::Handover hand_over(const Machine& m, const RunOutcome& o, ReportContext ctx, bool summary) {
  ctx.ended_at = std::chrono::system_clock::now();
  supervise::Handover h;
  Outcome& end = h.outcome;
  end.command = ctx.command;
  end.conditions = conditions_of(o);
  if (!o.resource_error.empty()) end.problem(kResource, o.resource_error);
  end.report = json_report(m, o, ctx, end.exit_code());
  if (summary) {
    // Rendered twice, since the exit code may still change at the end: once for the conditions as
    // they are, once with a resource problem added.
    h.summary = summary_text(m, o, ctx, end.exit_code());
    Conditions more = end.conditions;
    more.resource = true;
    h.summary_resource = summary_text(m, o, ctx, exit_code(more));
  }
  return h;
}

Outcome end_handover(supervise::Handover h, const Destinations& d, std::FILE* out) {
  // Read before the outcome is moved away. If the final code still equals it, the first text fits;
  // any other code selects the resource version. Both texts are empty when hand_over was told to
  // make no summary.
  const int code = h.outcome.exit_code();
  return end_command(std::move(h.outcome), d, [&](int final_code) {
    const std::string& text = final_code == code ? h.summary : h.summary_resource;
    print_guarded(out, [&] { std::fwrite(text.data(), 1, text.size(), out); });
  });
}

// Prepares the outcome as hand_over does, but prints the summary directly with the code that
// end_command passes in, so one rendering is enough.
Outcome end_run(const Machine& m, const RunOutcome& o, ReportContext ctx, const Destinations& d, std::FILE* out,
                bool summary) {
  ctx.ended_at = std::chrono::system_clock::now();
  Outcome end;
  end.command = ctx.command;
  end.conditions = conditions_of(o);
  if (!o.resource_error.empty()) end.problem(kResource, o.resource_error); // named on stderr as it happened
  end.report = json_report(m, o, ctx, end.exit_code());
  return end_command(std::move(end), d, [&](int code) {
    if (summary) print_guarded(out, [&] { print_summary(out, m, o, ctx.command.c_str(), code, ctx.verbose); });
  });
}

} // namespace kxstress
