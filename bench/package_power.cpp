/*
 * Averages power between two counter reads: begin() takes the first and watts() the second.
 */
#include "package_power.h"

using namespace kxstress::telemetry;

PackagePower::PackagePower(const Root& root) : root_(root) { reader_.emplace(root_); }

void PackagePower::begin() {
  reader_.emplace(root_);
  Reading r;
  reader_->read(r, 0); // the counters' first values
}

double PackagePower::watts(double seconds) {
  Reading r;
  reader_->read(r, seconds);
  // Without this check an empty reading would sum to 0 W.
  if (!readable() || r.package_watts.empty()) return -1;
  double w = 0;
  for (const auto& [package, watts] : r.package_watts) w += watts;
  return w;
}
