// The clock cpufreq last set per CPU (scaling_cur_freq): the fallback when
// APERF/MPERF cannot be read. It is the requested clock, not the effective one.
#pragma once
#include "telemetry/reading.h"

namespace kxstress::telemetry {

class CpufreqReader : public Reader {
public:
  CpufreqReader(const Root& root, const std::vector<CpuPlace>& cpus);
  void read(Reading& r, double seconds) override;

private:
  Root root_;
  std::vector<unsigned> cpus_;
  std::vector<File> files_;
};

} // namespace kxstress::telemetry
