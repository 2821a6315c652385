// Intel's thermal throttle counters: core_throttle_count and
// package_throttle_count per CPU (AMD processors have none).
#pragma once
#include "telemetry/reading.h"

namespace kxstress::telemetry {

class ThrottleReader : public Reader {
public:
  ThrottleReader(const Root& root, const std::vector<CpuPlace>& cpus);
  void read(Reading& r, double seconds) override;

private:
  // Siblings share their core's counter, a package's CPUs its package counter:
  // one file of each is read and its value given to all of them.
  struct Shared {
    std::string path;
    std::vector<unsigned> cpus;
  };
  Root root_;
  std::vector<Shared> cores_, packages_;
};

} // namespace kxstress::telemetry
