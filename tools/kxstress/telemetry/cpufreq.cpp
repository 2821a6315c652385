/*
 * Reads scaling_cur_freq as the clock in MHz, for the online CPUs whose file could be read when
 * the reader was built.
 */
#include "telemetry/cpufreq.h"

namespace kxstress::telemetry {
namespace {

std::string file_of(unsigned cpu) {
  return "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/scaling_cur_freq";
}

} // namespace

CpufreqReader::CpufreqReader(const Root& root, const std::vector<CpuPlace>& cpus) : root_(root) {
  status_.name = "clock";
  status_.method = "cpufreq";
  Text first; // the first CPU's failed read says why
  for (const CpuPlace& p : cpus) {
    if (!p.online) continue;
    // This trial read decides which CPUs stay: cpus_ and files_ grow together, so an index names
    // the same CPU in both.
    const Text t = root_.read(file_of(p.cpu));
    if (t.ok()) {
      cpus_.push_back(p.cpu);
      files_.emplace_back(root_, file_of(p.cpu));
    } else if (first.access == Access::Missing) {
      first = t;
    }
  }
  if (cpus_.empty()) {
    status_.reason = access_reason(root_, first, "cpufreq scaling_cur_freq");
    return;
  }
  status_.available = true;
  status_.reason = "scaling_cur_freq of " + std::to_string(cpus_.size()) + " CPUs";
}

void CpufreqReader::read(Reading& r, double) {
  // The file holds kHz: 3400000 becomes 3400 MHz. A failed read or a 0 leaves the CPU out of this
  // reading.
  for (size_t i = 0; i < cpus_.size(); ++i)
    if (auto khz = root_.read_u64(files_[i]); khz && *khz > 0) r.clock_mhz[cpus_[i]] = double(*khz) / 1000.0;
}

} // namespace kxstress::telemetry
