// EDAC memory controllers: corrected (ce) and uncorrected (ue) error counts
// per controller and per DIMM (or chip-select row, on older drivers).
#pragma once
#include "telemetry/reading.h"

namespace kxstress::telemetry {

// Where one controller's or DIMM's counts live.
struct EdacNode {
  EdacCounts names; // controller, dimm, label; the counts unset
  std::string ce_path, ue_path;
};

// Every controller (dimm empty) followed by its DIMMs, as the driver lays them out.
std::vector<EdacNode> find_edac(const Root& root);

class EdacReader : public Reader {
public:
  explicit EdacReader(const Root& root);
  void read(Reading& r, double seconds) override;

private:
  Root root_;
  std::vector<EdacNode> nodes_;
  std::vector<std::pair<File, File>> files_; // ce, ue of each node
  std::vector<EdacCounts> last_;
  bool read_once_ = false;
};

} // namespace kxstress::telemetry
