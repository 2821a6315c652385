// Windows: the clock of each logical processor from CallNtPowerInformation
// (ProcessorInformation). It is the current nominal-scaled clock Windows
// reports, not an APERF/MPERF measurement; the maximum is named in the
// source's description.
#pragma once
#include <functional>
#include <vector>

#include "telemetry/reading.h"

namespace kxstress::telemetry {

// PROCESSOR_POWER_INFORMATION: documented for CallNtPowerInformation, but in
// no SDK header.
struct ProcessorPowerInformation {
  unsigned long Number, MaxMhz, CurrentMhz, MhzLimit, MaxIdleState, CurrentIdleState;
};

// Fills one entry per active processor; false when the call fails.
using PowerInformationQuery = std::function<bool(std::vector<ProcessorPowerInformation>&)>;
PowerInformationQuery live_power_information();

class WindowsClockReader : public Reader {
public:
  explicit WindowsClockReader(PowerInformationQuery query = live_power_information());
  void read(Reading& r, double seconds) override;

private:
  PowerInformationQuery query_;
  unsigned count_ = 0;
};

} // namespace kxstress::telemetry
