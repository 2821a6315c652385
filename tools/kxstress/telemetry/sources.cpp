/*
 * Builds the list of readers for the platform compiled for, six entries in the same order on both
 * branches. A source that cannot be read still gets its entry, with the reason in its status. Only
 * the clock entry chooses between two readers, by looking at the status each has after
 * construction. The name table at the end maps former source names to the present ones.
 */
#include "telemetry/sources.h"

#ifdef _WIN32
#  include "telemetry/whea_events.h"
#  include "telemetry/windows_clock.h"
#else
#  include "telemetry/aperf_mperf.h"
#  include "telemetry/cpufreq.h"
#  include "telemetry/edac.h"
#  include "telemetry/hwmon.h"
#  include "telemetry/interrupts.h"
#  include "telemetry/powercap.h"
#  include "telemetry/throttle.h"
#endif

namespace kxstress::telemetry {

std::vector<std::unique_ptr<Reader>> open_sources(const Root& root, const std::vector<CpuPlace>& cpus) {
  std::vector<std::unique_ptr<Reader>> r;
#ifdef _WIN32
  (void)root;
  (void)cpus;
  const std::string none = "not present: no such interface on Windows";
  const WheaLog whea = system_whea_log();
  r.push_back(std::make_unique<WheaReader>(WheaReader::Kind::MachineChecks, whea));
  r.push_back(std::make_unique<WheaReader>(WheaReader::Kind::MemoryErrors, whea));
  r.push_back(std::make_unique<AbsentSource>("thermal_throttle", none));
  r.push_back(std::make_unique<AbsentSource>("temperatures", "not present: Windows has no standard processor sensor"));
  r.push_back(std::make_unique<WindowsClockReader>());
  r.push_back(std::make_unique<AbsentSource>("energy", none));
#else
  r.push_back(std::make_unique<InterruptsReader>(root));
  r.push_back(std::make_unique<EdacReader>(root));
  r.push_back(std::make_unique<ThrottleReader>(root, cpus));
  r.push_back(std::make_unique<HwmonReader>(root, cpus));
  // One clock: measured by APERF/MPERF where the msr PMU has them, else
  // the clock cpufreq requested.
  auto measured = std::make_unique<AperfMperfReader>(root, cpus);
  if (measured->status().available) {
    r.push_back(std::move(measured));
  } else {
    auto requested = std::make_unique<CpufreqReader>(root, cpus);
    if (!requested->status().available) {
      // Both missing for one reason (a virtual machine): said once.
      const std::string& m = measured->status().reason;
      // Both references point into readers that are still alive here: `measured` was not moved
      // from on this branch.
      const std::string& q = requested->status().reason;
      const size_t at = m.find(" not present"), aq = q.find(" not present");
      // If both reasons end in " not present (virtual machine)", the tail is printed once after
      // the two names; otherwise both are quoted in full. The npos tests come first because
      // substr(npos) would throw. Writing status_ from here relies on the friend declaration in
      // Reader.
      requested->status_.reason = at != std::string::npos && aq != std::string::npos && m.substr(at) == q.substr(aq)
                                      ? "APERF/MPERF and cpufreq" + m.substr(at)
                                      : "APERF/MPERF: " + m + "; cpufreq: " + q;
    }
    r.push_back(std::move(requested));
  }
  r.push_back(std::make_unique<PowercapReader>(root));
#endif
  return r;
}

// A name not in the table comes back unchanged, so present names such as "clock" pass through.
std::string source_name(const std::string& former) {
  static const std::pair<const char*, const char*> renamed[] = {
      {"interrupts", "machine_checks"}, {"edac", "memory_errors"}, {"hwmon", "temperatures"},
      {"aperf_mperf", "clock"},         {"cpufreq", "clock"},      {"powercap", "energy"}};
  for (const auto& [old, now] : renamed)
    if (former == old) return now;
  return former;
}

} // namespace kxstress::telemetry
