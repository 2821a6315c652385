// kxstress info: the processor, its topology and the runs it supports.
#include <fmt/format.h>

#include "base/printable.h"
#include <kx.h>

#include "base/units.h"
#include "check/catalogue.h"
#include "commands/commands.h"
#include "commands/common.h"
#include "run/console.h"
#include "telemetry/session.h"

namespace kxstress {

// Describes the machine twice from the same data: as text for people and, through the JSON report,
// for programs. The destinations are checked before anything is printed, and the machine
// description then feeds both the text sections and json_report. The check catalogue is walked
// once, each pass printing a table row and adding an entry to a listing that is attached to the
// finished report. No stress run takes place: the outcome handed to the report carries little more
// than a telemetry session that is never started here.
Outcome cmd_info(const InfoArgs& a) {
  const auto started = std::chrono::system_clock::now();
  const Destinations dest{a.json, "", {}};
  int code = 0;
  if (const std::string msg = destinations_problem(dest, code); !msg.empty()) return fail(code, msg);
  const Machine m = describe_machine();
  std::FILE* out = human_stream(a.json);
  const CpuIdentity& id = m.cpu_id;
  fmt::print(out, "processor     {}\n", printable(m.processor));
  fmt::print(out, "identity      {} family {:#x} model {:#x} stepping {}, microcode {}\n", id.vendor, id.family,
             id.model, id.stepping, id.microcode.empty() ? "unknown" : id.microcode);
  fmt::print(out, "system        {}, kernel {}, host {}\n", printable(m.host.os), printable(m.host.kernel),
             printable(m.host.hostname));
  fmt::print(out, "logical CPUs  {} ({}, {}); this process may use {}\n", m.cpus.size(), count_of(m.cores, "core"),
             count_of(m.packages, "package"), format_cpu_list(m.allowed));
  fmt::print(out, "page size     {} bytes\n", m.page_size);
  fmt::print(out, "timer         {} ticks per second ({})\n", m.timer_frequency, m.timer_source);
  fmt::print(out, "library       kx {}.{}.{}\n\n", KX_VERSION_MAJOR, KX_VERSION_MINOR, KX_VERSION_PATCH);
  // Indexed by level minus one, so a workload's level has to be 1 or higher; an entry is read only
  // when the library does not report the level as supported.
  const auto why = level_explanations();
  for (const auto& w : all_workloads()) {
    const bool ok = KX_QueryCapabilities(w.level) == 1;
    fmt::print(out, "  {:<8} {}\n", w.name,
               ok ? "supported" : fmt::format("not supported: {}", why[size_t(w.level) - 1]));
  }
  // The catalogue: every check, its unit, where its references come from,
  // and whether this processor runs it.
  const platform::Features& features = platform::features();
  nlohmann::json listing = nlohmann::json::array();
  fmt::print(out, "\n  {:<20} {:<17} {:<10} {}\n", "check", "unit", "references", "on this machine");
  for (const check::Descriptor* d : check::catalogue()) {
    // One string is both answer and reason: empty means the check runs here, and anything else is
    // printed after "not supported:" and stored as the reason.
    const std::string lacking = d->gate(features);
    std::string from = d->references;
    // A check can name a vendor reference that does not exist for this processor's features; it is
    // then listed as settled by agreement, whatever the catalogue entry says.
    if (d->vendor_reference != nullptr && d->vendor_reference(features) == nullptr) from = check::kByAgreement;
    fmt::print(out, "  {:<20} {:<17} {:<10} {}\n", d->name, d->unit, from,
               lacking.empty() ? "supported" : "not supported: " + lacking);
    listing.push_back({{"name", d->name},
                       {"unit", d->unit},
                       {"supported", lacking.empty()},
                       {"reason", lacking},
                       {"references", from},
                       {"seeds", d->seeds},
                       {"covers", d->covers}});
  }
  fmt::print(out, "\n{:>4} {:>8} {:>5} {:>4} {}\n", "CPU", "package", "core", "SMT", "type");
  for (const Cpu& c : m.cpus)
    fmt::print(out, "{:>4} {:>8} {:>5} {:>4} {}\n", c.index, c.package, c.core, c.smt_sibling,
               c.core_type.empty() ? "-" : c.core_type);
  RunOutcome described;
  auto tel = std::make_shared<telemetry::Session>(m);
  fmt::print(out, "\n");
  tel->print_sources(out);
  described.telemetry = tel;
  std::fflush(out);

  ReportContext ctx;
  ctx.command = "info";
  ctx.started_at = started;
  ctx.ended_at = std::chrono::system_clock::now();
  Outcome o;
  o.command = "info";
  o.verdict_from_report = false;
  // Tested only now, so a machine without CPUs still gets its text and its report. The problem has
  // to be recorded before json_report is called, because o.exit_code() is passed to it.
  if (const std::string no_cpus = no_cpus_message(m); !no_cpus.empty()) {
    say(stderr, "kxstress: {}\n", no_cpus);
    o.problem(kResource, no_cpus);
  }
  o.report = json_report(m, described, ctx, o.exit_code());
  o.report["checks"] = std::move(listing);
  return end_command(std::move(o), dest);
}

} // namespace kxstress
