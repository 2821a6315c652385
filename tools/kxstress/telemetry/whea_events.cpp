/*
 * Turns the event IDs a WheaLog returns into counts and puts one kind's share of them into a
 * Reading. The constructor asks the log once to learn whether it can be read and drops the IDs of
 * that call. Each read() counts the whole returned list afresh, so nothing is added up between
 * samples.
 */
#include "telemetry/whea_events.h"

#include <fmt/format.h>

#include <memory>

namespace kxstress::telemetry {
namespace {

const char* kind_of(unsigned id) {
  switch (id) {
  case 18:
    return "fatal machine check";
  case 19:
    return "corrected machine check";
  case 47:
    return "corrected memory error";
  default:
    return "other";
  }
}

} // namespace

WheaCounts count_whea(const std::vector<unsigned>& event_ids) {
  WheaCounts c;
  for (unsigned id : event_ids) {
    ++c.by_id[id];
    // Each comparison adds 0 or 1: the IDs 18, 19, 19, 47 give three machine checks and one memory
    // error.
    c.machine_checks += id == 18 || id == 19;
    c.memory_corrected += id == 47;
  }
  return c;
}

std::string describe_whea(const WheaCounts& c) {
  std::string out;
  for (const auto& [id, n] : c.by_id) out += fmt::format("{}{} {} x{}", out.empty() ? "" : ", ", id, kind_of(id), n);
  return out;
}

WheaReader::WheaReader(Kind kind, WheaLog log) : kind_(kind), log_(std::move(log)) {
  status_.name = kind == Kind::MachineChecks ? "machine_checks" : "memory_errors";
  status_.method = "WHEA-Logger";
  std::string error;
  if (!log_ || !log_(error)) {
    status_.reason = "not present: " + (error.empty() ? std::string("no event log") : error);
    // An empty log_ is what makes read() return at once for an absent source.
    log_ = nullptr;
    return;
  }
  status_.available = true;
  status_.reason = kind == Kind::MachineChecks ? "WHEA-Logger machine checks (events 18, 19) in the System log"
                                               : "WHEA-Logger corrected memory errors (event 47) in the System log";
}

void WheaReader::read(Reading& r, double) {
  if (!log_) return;
  std::string error;
  const auto ids = log_(error);
  if (!ids) {
    warn("WHEA-Logger: " + error);
    return;
  }
  const WheaCounts c = count_whea(*ids);
  if (kind_ == Kind::MachineChecks) {
    // A count of zero is stored too, so a quiet log differs from one that could not be read.
    auto lines = std::make_shared<IrqLines>();
    (*lines)["MCE"][0] = c.machine_checks;
    r.irq = std::move(lines);
  } else {
    EdacCounts e;
    e.controller = "whea";
    e.ce = c.memory_corrected;
    r.edac.push_back(e);
  }
}

} // namespace kxstress::telemetry
