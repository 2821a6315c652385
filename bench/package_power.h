// Package power over a window, for the benchmarks: the tool's own powercap
// reader (RAPL zones, else amd_energy's Esocket counters), summed over the
// packages. Unreadable (no counter, or not root since Linux 5.10): says why.
#pragma once
#include <optional>
#include <string>

#include "telemetry/powercap.h"
#include "telemetry/sysfs.h"

class PackagePower {
public:
  explicit PackagePower(const kxstress::telemetry::Root& root);
  bool readable() const { return reader_->status().available; }
  const std::string& source() const { return reader_->status().reason; }
  // A window: begin() at its start, watts(seconds) at its end, seconds the
  // window's length. Negative when unreadable or the counters failed.
  void begin();
  double watts(double seconds);

private:
  kxstress::telemetry::Root root_;
  // Anew for every window: the reader's own clock runs forward only.
  std::optional<kxstress::telemetry::PowercapReader> reader_;
};
