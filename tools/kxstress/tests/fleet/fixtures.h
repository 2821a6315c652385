// The hand-written fleet reports under reports/, read by the fleet tests.
#pragma once
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#ifndef KX_FLEET_REPORTS
#  error "KX_FLEET_REPORTS names the directory of the fixture reports"
#endif

inline std::string fixture_path(const std::string& name) { return std::string(KX_FLEET_REPORTS) + "/" + name; }

inline nlohmann::json fixture(const std::string& name) {
  std::ifstream f(fixture_path(name));
  return nlohmann::json::parse(f);
}
