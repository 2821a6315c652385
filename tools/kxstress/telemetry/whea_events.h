// Windows Hardware Error Architecture: the events Microsoft-Windows-WHEA-Logger
// writes to the System log, counted as machine checks or memory errors by
// their event IDs (18 fatal and 19 corrected machine check, 47 corrected
// memory error); any other ID is kept by number and named as other.
// Overclockers watch for exactly these: a corrected machine check is a
// core that got an answer wrong and was caught.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/reading.h"

namespace kxstress::telemetry {

struct WheaCounts {
  uint64_t machine_checks = 0, memory_corrected = 0;
  std::map<unsigned, uint64_t> by_id; // every event, by its ID
};

WheaCounts count_whea(const std::vector<unsigned>& event_ids);

// "19 corrected machine check x2, 17 other x1"; "" for none.
std::string describe_whea(const WheaCounts& c);

// The event IDs WHEA-Logger logged since the log was first asked; nullopt
// (and the reason in `error`) when the log cannot be read.
using WheaLog = std::function<std::optional<std::vector<unsigned>>(std::string& error)>;

// Two sources over one log: "machine_checks" adds its count as the MCE
// line (on CPU 0: WHEA names no CPU the report could use), "memory_errors"
// as one controller "whea" with its corrected count.
class WheaReader : public Reader {
public:
  enum class Kind { MachineChecks, MemoryErrors };
  WheaReader(Kind kind, WheaLog log);
  void read(Reading& r, double seconds) override;

private:
  Kind kind_;
  WheaLog log_;
};

#ifdef _WIN32
// The System log through the event log API (EvtQuery, EvtNext), from now on.
WheaLog system_whea_log();
#endif

} // namespace kxstress::telemetry
