#include "telemetry/windows_clock.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// windows.h first: powrprof.h needs its types.
#include <powrprof.h>

namespace kxstress::telemetry {
namespace {

// Documented for CallNtPowerInformation, but in no SDK header.
struct ProcessorPowerInformation {
  ULONG Number, MaxMhz, CurrentMhz, MhzLimit, MaxIdleState, CurrentIdleState;
};

bool query(std::vector<ProcessorPowerInformation>& out) {
  const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (n == 0) return false;
  out.assign(n, {});
  const ULONG bytes = ULONG(n * sizeof(ProcessorPowerInformation));
  return CallNtPowerInformation(ProcessorInformation, nullptr, 0, out.data(), bytes) == 0;
}

} // namespace

WindowsClockReader::WindowsClockReader() {
  status_.name = "clock";
  status_.method = "CallNtPowerInformation";
  std::vector<ProcessorPowerInformation> info;
  if (!query(info)) {
    status_.reason = "not present: CallNtPowerInformation gave no processor information";
    return;
  }
  unsigned with_clock = 0;
  for (const auto& p : info) with_clock += p.CurrentMhz != 0;
  if (with_clock == 0) {
    status_.reason = "not present: CallNtPowerInformation reports no clock";
    return;
  }
  count_ = unsigned(info.size());
  status_.available = true;
  status_.reason = "CallNtPowerInformation current clock of " + std::to_string(count_) + " CPUs";
}

void WindowsClockReader::read(Reading& r, double) {
  std::vector<ProcessorPowerInformation> info;
  if (count_ == 0 || !query(info)) return;
  for (const auto& p : info)
    if (p.CurrentMhz != 0) r.clock_mhz[p.Number] = double(p.CurrentMhz);
}

} // namespace kxstress::telemetry
