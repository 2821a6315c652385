#include "edac.h"

namespace kxstress::telemetry {
namespace {

const std::string kBase = "sys/devices/system/edac/mc";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

} // namespace

std::vector<EdacCounts> read_edac(const Root& root) {
  std::vector<EdacCounts> out;
  for (const std::string& mc : root.list(kBase, "mc")) {
    if (!trailing_number(mc)) continue;
    const std::string dir = kBase + "/" + mc;
    EdacCounts total;
    total.controller = mc;
    total.ce = root.read_u64(dir + "/ce_count").value_or(0);
    total.ue = root.read_u64(dir + "/ue_count").value_or(0);
    out.push_back(total);
    // Newer drivers: dimmN/dimm_{ce,ue}_count; older ones: csrowN/{ce,ue}_count.
    for (const char* kind : {"dimm", "rank", "csrow"}) {
      for (const std::string& d : root.list(dir, kind)) {
        if (!trailing_number(d)) continue;
        const std::string sub = dir + "/" + d;
        const bool dimm = std::string(kind) != "csrow";
        const auto ce = root.read_u64(sub + (dimm ? "/dimm_ce_count" : "/ce_count"));
        const auto ue = root.read_u64(sub + (dimm ? "/dimm_ue_count" : "/ue_count"));
        if (!ce && !ue) continue;
        EdacCounts c;
        c.controller = mc;
        c.dimm = d;
        const Text label = root.read(sub + (dimm ? "/dimm_label" : "/ch0_dimm_label"));
        if (label.ok()) c.label = trimmed(label.text);
        c.ce = ce.value_or(0);
        c.ue = ue.value_or(0);
        out.push_back(c);
      }
    }
  }
  return out;
}

EdacReader::EdacReader(const Root& root) : root_(root) {
  status_.name = "edac";
  if (!root_.exists(kBase)) {
    status_.reason = absent_reason(root_, "EDAC memory controllers (/sys/devices/system/edac/mc)");
    return;
  }
  unsigned controllers = 0, dimms = 0;
  for (const EdacCounts& c : read_edac(root_)) (c.dimm.empty() ? controllers : dimms)++;
  if (controllers == 0) {
    status_.reason = absent_reason(root_, "EDAC driver with a memory controller");
    return;
  }
  status_.available = true;
  status_.reason = std::to_string(controllers) + " memory controllers, " + std::to_string(dimms) + " DIMMs";
}

void EdacReader::read(Reading& r, double) { r.edac = read_edac(root_); }

} // namespace kxstress::telemetry
