#include "telemetry/hwmon.h"

#include <algorithm>
#include <set>

namespace kxstress::telemetry {
namespace {

const std::string kBase = "sys/class/hwmon";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::optional<unsigned> number_after(const std::string& label, const std::string& prefix) {
  if (label.rfind(prefix, 0) != 0 || label.size() == prefix.size()) return std::nullopt;
  const std::string rest = label.substr(prefix.size());
  if (rest.find_first_not_of("0123456789") != std::string::npos || rest.size() > 9) return std::nullopt;
  return unsigned(std::stoul(rest));
}

} // namespace

std::optional<Sensor> classify_sensor(const std::string& driver, const std::string& label) {
  if (driver == "coretemp") {
    if (auto n = number_after(label, "Package id ")) return Sensor{SensorKind::Package, *n};
    if (auto n = number_after(label, "Core ")) return Sensor{SensorKind::Core, *n};
  } else if (driver == "k10temp") {
    // Tdie on kernels before 5.10 on processors whose Tctl carries an offset.
    if (label == "Tctl" || label == "Tdie") return Sensor{SensorKind::Tctl, 0};
    if (auto n = number_after(label, "Tccd")) return Sensor{SensorKind::Tccd, *n};
  }
  return std::nullopt;
}

HwmonReader::HwmonReader(const Root& root, const std::vector<CpuPlace>& cpus) : root_(root), cpus_(cpus) {
  status_.name = "hwmon";
  std::set<int> packages;
  for (const CpuPlace& p : cpus_) packages.insert(p.package);
  std::vector<int> package_order(packages.begin(), packages.end());
  unsigned k10_seen = 0, coretemp_seen = 0;
  std::set<std::string> drivers;
  for (const std::string& h : root_.list(kBase, "hwmon")) {
    const std::string dir = kBase + "/" + h;
    const std::string driver = trimmed(root_.read(dir + "/name").text);
    if (driver != "coretemp" && driver != "k10temp") continue;
    // coretemp names its package; k10temp has one instance per package, in order.
    int package = -1;
    if (driver == "k10temp") {
      const unsigned nth = k10_seen++;
      package = nth < package_order.size() ? package_order[nth] : int(nth);
    } else {
      package = int(coretemp_seen++);
    }
    std::vector<Input> found;
    for (const std::string& f : root_.list(dir, "temp")) {
      if (f.size() < 7 || f.compare(f.size() - 6, 6, "_label") != 0) continue;
      const std::string stem = f.substr(0, f.size() - 6);
      const auto s = classify_sensor(driver, trimmed(root_.read(dir + "/" + f).text));
      if (!s || !root_.exists(dir + "/" + stem + "_input")) continue;
      if (s->kind == SensorKind::Package) package = int(s->index);
      found.push_back(Input{dir + "/" + stem + "_input", -1, s->kind, s->index});
    }
    for (Input& in : found) in.package = package;
    if (!found.empty()) drivers.insert(driver);
    inputs_.insert(inputs_.end(), found.begin(), found.end());
  }
  if (inputs_.empty()) {
    status_.reason = absent_reason(root_, "coretemp/k10temp sensors");
    return;
  }
  const Text probe = root_.read(inputs_.front().path);
  if (!probe.ok()) {
    status_.reason = access_reason(root_, probe.access, "hwmon temperatures");
    inputs_.clear();
    return;
  }
  status_.available = true;
  for (const std::string& d : drivers) status_.reason += (status_.reason.empty() ? "" : ", ") + d;
  status_.reason += ": " + std::to_string(inputs_.size()) + " sensors";
}

void HwmonReader::read(Reading& r, double) {
  std::map<std::pair<int, unsigned>, double> core; // (package, core id)
  std::map<int, double> package;                   // Package id or Tctl
  std::map<int, std::string> package_sensor;
  for (const Input& in : inputs_) {
    const auto milli = root_.read_i64(in.path, Keep::Open);
    if (!milli) continue;
    const double c = double(*milli) / 1000.0;
    auto& hottest = r.package_temp_c.try_emplace(in.package, c).first->second;
    hottest = std::max(hottest, c);
    if (in.kind == SensorKind::Core) core[{in.package, in.index}] = c;
    if (in.kind == SensorKind::Package || in.kind == SensorKind::Tctl) {
      package[in.package] = c;
      package_sensor[in.package] =
          in.kind == SensorKind::Tctl ? std::string("Tctl") : "Package id " + std::to_string(in.index);
    }
  }
  for (const CpuPlace& p : cpus_) {
    if (auto it = core.find({p.package, unsigned(p.core)}); p.core >= 0 && it != core.end()) {
      r.temp_c[p.cpu] = it->second;
      r.temp_sensor[p.cpu] = "Core " + std::to_string(p.core);
    } else if (auto pk = package.find(p.package); pk != package.end()) {
      r.temp_c[p.cpu] = pk->second;
      r.temp_sensor[p.cpu] = package_sensor[p.package];
    }
  }
}

} // namespace kxstress::telemetry
