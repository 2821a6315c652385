// kxstress merge REPORT...: reads the reports (files, or directories whose
// *.json files are read), prints the fleet table, optionally writes the
// same as JSON, and ends with the verdict line.
#pragma once
#include <string>
#include <vector>

namespace kxstress::fleet {

struct MergeOptions {
  std::vector<std::string> reports;
  std::string since; // "" for none; a UTC time or a duration back from now ("24h", "7d")
  std::string json;  // "" for none, "-" for stdout
};

int run_merge(const MergeOptions& o);

} // namespace kxstress::fleet
