// Intel's thermal throttle counters: core_throttle_count and
// package_throttle_count per CPU (AMD processors have none).
#pragma once
#include "reading.h"

namespace kxstress::telemetry {

class ThrottleReader : public Reader {
public:
  ThrottleReader(const Root& root, const std::vector<CpuPlace>& cpus);
  void read(Reading& r, double seconds) override;

private:
  Root root_;
  std::vector<unsigned> cpus_;
};

} // namespace kxstress::telemetry
