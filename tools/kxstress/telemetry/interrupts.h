// /proc/interrupts: the per-CPU machine-check and thermal lines.
#pragma once
#include "telemetry/reading.h"

namespace kxstress::telemetry {

// The lines kept: MCE machine-check exceptions, MCP machine-check polls, DFR
// deferred errors, TRM thermal events, THR threshold APIC interrupts.
inline constexpr const char* kInterruptLines[] = {"MCE", "MCP", "DFR", "TRM", "THR"};

// Name -> CPU -> count for the kept lines; the CPUs come from the header row
// (offline CPUs have no column). Lines with fewer counts than CPUs are skipped.
IrqLines parse_interrupts(const std::string& text);

class InterruptsReader : public Reader {
public:
  explicit InterruptsReader(const Root& root);
  void read(Reading& r, double seconds) override;

private:
  Root root_;
  File file_;
  // On a large machine the file is megabytes the kernel writes out at every
  // read: when one read costs more than its share, the next few samples keep
  // the last counts (they only grow, so nothing is lost, only seen later).
  std::shared_ptr<const IrqLines> last_;
  unsigned skip_ = 0;
};

} // namespace kxstress::telemetry
