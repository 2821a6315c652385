// Intel's thermal throttle counters: core_throttle_count and
// package_throttle_count per CPU (AMD processors have none).
#pragma once
#include <memory>
#include <optional>
#include <vector>

#include "telemetry/reading.h"

namespace kxstress::telemetry {

class ThrottleReader : public Reader {
public:
  ThrottleReader(const Root& root, const std::vector<CpuPlace>& cpus);
  void read(Reading& r, double seconds) override;

private:
  // Siblings share their core's counter, a package's CPUs its package counter:
  // one file of each is read and its value given to all of them.
  // The kernel counts a throttle event in the thermal interrupt (TRM in
  // /proc/interrupts): a counter is read again only when its CPUs' TRM count
  // moved, and every minute or so in any case.
  struct Shared {
    File file;
    std::vector<unsigned> cpus;
    std::optional<uint64_t> value;
    uint64_t trm = 0; // the CPUs' thermal interrupts at the last reading
    bool recheck = false;
  };
  // Reads the counters that are due into `values` (one per CPU), rebuilt
  // only when one of them changed.
  void read_all(std::vector<Shared>& all, CpuMap<uint64_t>& values, const Reading& r, bool full);
  Root root_;
  std::vector<Shared> cores_, packages_;
  CpuMap<uint64_t> core_values_, package_values_;
  std::shared_ptr<const IrqLines> irq_; // the interrupt counts of the last read
  bool recheck_ = false;                // a counter is to be read once more
  std::vector<uint64_t> trm_by_cpu_;    // this sample's TRM count by CPU number
  unsigned reads_ = 0;
};

} // namespace kxstress::telemetry
