// EDAC memory controllers: corrected (ce) and uncorrected (ue) error counts
// per controller and per DIMM (or chip-select row, on older drivers).
#pragma once
#include "reading.h"

namespace kxstress::telemetry {

// Every controller's totals (dimm empty) followed by its DIMMs' counts.
std::vector<EdacCounts> read_edac(const Root& root);

class EdacReader : public Reader {
public:
  explicit EdacReader(const Root& root);
  void read(Reading& r, double seconds) override;

private:
  Root root_;
};

} // namespace kxstress::telemetry
