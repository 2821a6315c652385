// Windows: the clock of each logical processor from CallNtPowerInformation
// (ProcessorInformation). It is the current nominal-scaled clock Windows
// reports, not an APERF/MPERF measurement.
#pragma once
#include "telemetry/reading.h"

namespace kxstress::telemetry {

class WindowsClockReader : public Reader {
public:
  WindowsClockReader();
  void read(Reading& r, double seconds) override;

private:
  unsigned count_ = 0;
};

} // namespace kxstress::telemetry
