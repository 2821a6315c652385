/*
 * Fetches one record per logical processor from CallNtPowerInformation and enters the clocks in a
 * Reading by processor number. The constructor runs the query once to see whether any clock is
 * reported; otherwise count_ stays 0 and read() does nothing. The query is passed in, so the
 * reader also works on records from elsewhere.
 */
#include "telemetry/windows_clock.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// windows.h first: powrprof.h needs its types.
#include <powrprof.h>

#include <algorithm>

namespace kxstress::telemetry {

// The API fills these records as raw memory, so the struct must be six ULONGs without padding, 24
// bytes.
static_assert(sizeof(ProcessorPowerInformation) == 6 * sizeof(ULONG), "PROCESSOR_POWER_INFORMATION's layout");

PowerInformationQuery live_power_information() {
  return [](std::vector<ProcessorPowerInformation>& out) {
    const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (n == 0) return false;
    out.assign(n, {});
    const ULONG bytes = ULONG(n * sizeof(ProcessorPowerInformation));
    // The call returns an NTSTATUS, where 0 is success.
    return CallNtPowerInformation(ProcessorInformation, nullptr, 0, out.data(), bytes) == 0;
  };
}

WindowsClockReader::WindowsClockReader(PowerInformationQuery query) : query_(std::move(query)) {
  status_.name = "clock";
  status_.method = "CallNtPowerInformation";
  std::vector<ProcessorPowerInformation> info;
  if (!query_(info) || info.empty()) {
    status_.reason = "not present: CallNtPowerInformation gave no processor information";
    return;
  }
  unsigned with_clock = 0;
  unsigned long most = 0;
  for (const auto& p : info) {
    // A clock of 0 counts as not reported.
    with_clock += p.CurrentMhz != 0;
    most = std::max(most, p.MaxMhz);
  }
  if (with_clock == 0) {
    status_.reason = "not present: CallNtPowerInformation reports no clock";
    return;
  }
  count_ = unsigned(info.size());
  status_.available = true;
  status_.reason = "CallNtPowerInformation current clock of " + std::to_string(count_) + " CPUs";
  if (most != 0) status_.reason += ", at most " + std::to_string(most) + " MHz";
}

void WindowsClockReader::read(Reading& r, double) {
  std::vector<ProcessorPowerInformation> info;
  // A failed query adds no clocks to this sample, and the next one tries again.
  if (count_ == 0 || !query_(info)) return;
  for (const auto& p : info)
    if (p.CurrentMhz != 0) r.clock_mhz[unsigned(p.Number)] = double(p.CurrentMhz);
}

} // namespace kxstress::telemetry
