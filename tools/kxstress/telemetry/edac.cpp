/*
 * Finds the EDAC error counters in sysfs and reports their counts. find_edac lists a controller
 * followed by its DIMMs; the EdacReader constructor turns that list into nodes_, files_ and last_,
 * three vectors sharing one index. read() walks them in that order, since a change in a
 * controller's totals decides whether the DIMMs after it are read again.
 */
#include "telemetry/edac.h"

namespace kxstress::telemetry {
namespace {

const std::string kBase = "sys/devices/system/edac/mc";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

} // namespace

std::vector<EdacNode> find_edac(const Root& root) {
  std::vector<EdacNode> out;
  for (const std::string& mc : root.list(kBase, "mc")) {
    if (!trailing_number(mc)) continue;
    const std::string dir = kBase + "/" + mc;
    EdacNode total;
    total.names.controller = mc;
    total.ce_path = dir + "/ce_count";
    total.ue_path = dir + "/ue_count";
    out.push_back(total);
    // Newer drivers: dimmN (or rankN)/dimm_{ce,ue}_count; older ones:
    // csrowN/{ce,ue}_count. Kernels built with the legacy sysfs have both
    // views of the same counters: the csrows are read only without the others.
    bool per_dimm = false;
    for (const char* kind : {"dimm", "rank", "csrow"}) {
      const bool csrow = std::string(kind) == "csrow";
      if (csrow && per_dimm) break;
      for (const std::string& d : root.list(dir, kind)) {
        if (!trailing_number(d)) continue;
        const std::string sub = dir + "/" + d;
        EdacNode n;
        n.names.controller = mc;
        n.names.dimm = d;
        n.ce_path = sub + (csrow ? "/ce_count" : "/dimm_ce_count");
        n.ue_path = sub + (csrow ? "/ue_count" : "/dimm_ue_count");
        // An entry with neither count file is left out; with one of the two it stays, and read()
        // takes the missing count as 0.
        if (!root.exists(n.ce_path) && !root.exists(n.ue_path)) continue;
        const Text label = root.read(sub + (csrow ? "/ch0_dimm_label" : "/dimm_label"));
        if (label.ok()) n.names.label = trimmed(label.text);
        out.push_back(n);
        per_dimm = !csrow;
      }
    }
  }
  return out;
}

EdacReader::EdacReader(const Root& root) : root_(root) {
  status_.name = "memory_errors";
  status_.method = "edac";
  if (!root_.exists(kBase)) {
    status_.reason = absent_reason(root_, "EDAC memory controllers");
    return;
  }
  nodes_ = find_edac(root_);
  for (const EdacNode& n : nodes_) files_.push_back({File(root_, n.ce_path), File(root_, n.ue_path)});
  last_.resize(nodes_.size());
  unsigned controllers = 0, dimms = 0;
  for (const EdacNode& n : nodes_) (n.names.dimm.empty() ? controllers : dimms)++;
  if (controllers == 0) {
    status_.reason = absent_reason(root_, "EDAC memory controller");
    return;
  }
  // nodes_ starts with a controller, so one read of its ce_count stands for access to the counts.
  // On failure nodes_ is emptied, which makes read() add nothing.
  const Text probe = root_.read(nodes_.front().ce_path);
  if (!probe.ok()) {
    status_.reason = access_reason(root_, probe, "EDAC error counts");
    nodes_.clear();
    return;
  }
  status_.available = true;
  status_.reason = std::to_string(controllers) + " memory controllers, " + std::to_string(dimms) + " DIMMs";
}

// A controller's totals count every error of its DIMMs, so the DIMMs are
// read again only when their controller's totals moved.
void EdacReader::read(Reading& r, double) {
  // Set by a controller and used for the DIMMs that follow it: a total going from 4 to 5 has its
  // DIMMs read again, an unchanged one leaves their last counts in place.
  bool moved = true;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    EdacCounts& c = last_[i];
    const bool total = nodes_[i].names.dimm.empty();
    if (total || moved || !read_once_) {
      const EdacCounts was = c;
      c = nodes_[i].names;
      c.ce = root_.read_u64(files_[i].first).value_or(0);
      c.ue = root_.read_u64(files_[i].second).value_or(0);
      if (total) moved = c.ce != was.ce || c.ue != was.ue;
    }
    // Nodes not read this time are pushed too, with the counts kept in last_, so r.edac gets the
    // same entries in the same order at each reading.
    r.edac.push_back(c);
  }
  read_once_ = true;
}

} // namespace kxstress::telemetry
