#include "telemetry/hwmon.h"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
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

std::optional<unsigned> amd_node_of_pci(const std::string& address) {
  // domain:bus:slot.function, as in "0000:00:18.3"
  unsigned domain = 0, bus = 0, slot = 0, function = 0;
  char tail = 0;
  if (std::sscanf(address.c_str(), "%x:%x:%x.%x%c", &domain, &bus, &slot, &function, &tail) != 4) return std::nullopt;
  if (bus != 0 || slot < 0x18 || slot > 0x1f) return std::nullopt;
  return slot - 0x18;
}

HwmonReader::HwmonReader(const Root& root, const std::vector<CpuPlace>& cpus) : root_(root), cpus_(cpus) {
  status_.name = "temperatures";
  status_.method = "hwmon";
  scan();
  if (inputs_.empty()) {
    status_.reason =
        warnings_.empty() ? absent_reason(root_, "coretemp/k10temp sensors") : "hwmon temperatures cannot be read";
    return;
  }
  std::set<std::string> drivers;
  for (const Chip& c : chips_) drivers.insert(c.driver);
  status_.available = true;
  for (const std::string& d : drivers) status_.reason += (status_.reason.empty() ? "" : ", ") + d;
  status_.reason += ": " + std::to_string(inputs_.size()) + " sensors";
}

void HwmonReader::scan() {
  chips_.clear();
  inputs_.clear();
  std::set<int> packages;
  for (const CpuPlace& p : cpus_)
    if (p.online) packages.insert(p.package);
  const std::vector<int> package_order(packages.begin(), packages.end());
  auto package_of_cpu = [&](unsigned cpu) {
    for (const CpuPlace& p : cpus_)
      if (p.cpu == cpu) return p.package;
    return -1;
  };
  struct Found {
    std::string dir, attrs, driver, device;
  };
  std::vector<Found> found;
  unsigned k10 = 0;
  for (const std::string& h : root_.list(kBase, "hwmon")) {
    Found f{kBase + "/" + h, kBase + "/" + h, "", ""};
    // Kernels before 3.13 put the attributes in the device's directory.
    Text name = root_.read(f.dir + "/name");
    if (!name.ok()) name = root_.read((f.attrs = f.dir + "/device") + "/name");
    f.driver = trimmed(name.text);
    if (f.driver != "coretemp" && f.driver != "k10temp") continue;
    f.device = root_.link_name(f.dir + "/device");
    k10 += f.driver == "k10temp";
    found.push_back(f);
  }
  unsigned numa_nodes = 0;
  for (const std::string& n : root_.list("sys/devices/system/node", "node"))
    numa_nodes += trailing_number(n).has_value();
  unsigned k10_seen = 0, coretemp_seen = 0;
  for (const Found& f : found) {
    Chip chip{f.dir, f.driver, f.device, -1, {}, File(root_, f.attrs + "/name")};
    if (f.driver == "k10temp") {
      // One instance per node: a socket (Zen 2 and later) or a die (Naples,
      // four per socket). The node comes from the PCI device, not the order.
      const unsigned nth = k10_seen++;
      const auto node = amd_node_of_pci(f.device);
      if (!node) {
        chip.package = nth < package_order.size() ? package_order[nth] : int(nth);
      } else {
        // With a NUMA node per AMD node (Naples' default), the die's CPUs are that node's.
        if (numa_nodes == k10)
          if (const Text list = root_.read("sys/devices/system/node/node" + std::to_string(*node) + "/cpulist");
              list.ok())
            if (auto cpus = parse_cpu_list(list.text))
              for (unsigned c : *cpus)
                if (package_of_cpu(c) >= 0) chip.cpus.push_back(c);
        if (!chip.cpus.empty()) {
          chip.package = package_of_cpu(chip.cpus.front());
        } else {
          const unsigned per = package_order.empty() ? 1 : std::max(1u, k10 / unsigned(package_order.size()));
          const unsigned at = *node / per;
          chip.package = at < package_order.size() ? package_order[at] : int(at);
        }
        // A die's CPUs are told apart only when the package has more than one.
        if (k10 <= package_order.size()) chip.cpus.clear();
      }
    } else {
      // "Package id N" below names the package; else coretemp.N, else the order.
      const unsigned nth = coretemp_seen++;
      const auto n = f.device.rfind("coretemp.", 0) == 0 ? trailing_number(f.device) : std::nullopt;
      chip.package = n ? int(*n) : int(nth);
    }
    const size_t chip_index = chips_.size();
    std::vector<Input> inputs;
    for (const std::string& file : root_.list(f.attrs, "temp")) {
      if (file.size() < 7 || file.compare(file.size() - 6, 6, "_input") != 0) continue;
      const std::string stem = file.substr(0, file.size() - 6);
      const Text label_text = root_.read(f.attrs + "/" + stem + "_label");
      std::string label = trimmed(label_text.text);
      if (!label_text.ok() && f.driver == "k10temp" && stem == "temp1") label = "Tctl";
      const auto s = classify_sensor(f.driver, label);
      if (!s) continue;
      const std::string rel = f.attrs + "/" + file;
      // One sensor the driver refuses (EIO from a sensor that failed) does not take the others with it.
      if (const Text probe = root_.read(rel); !probe.ok()) {
        warn("hwmon: " + f.driver + " " + label + " (" + rel + ") " +
             (probe.access == Access::Permission ? "needs root"
              : probe.access == Access::Refused  ? "refused: " + probe.refused
                                                 : "cannot be read") +
             ": skipped");
        continue;
      }
      if (s->kind == SensorKind::Package) chip.package = int(s->index);
      inputs.push_back(Input{chip_index, label, File(root_, rel), s->kind, s->index, -1, {}, {}, false, false});
    }
    if (inputs.empty()) continue;
    if (f.driver == "k10temp") tie_ccds(chip, inputs);
    for (Input& in : inputs) {
      in.chip = chips_.size();
      if (in.kind == SensorKind::Core)
        for (const CpuPlace& p : cpus_)
          if (p.online && p.package == chip.package && p.core == int(in.index)) {
            in.cpu = int(p.cpu);
            break;
          }
      inputs_.push_back(std::move(in));
    }
    chips_.push_back(std::move(chip));
  }
}

// k10temp labels CCD i's sensor Tccd(i+1) and shows only the CCDs present,
// in the order of their physical index, which is also the order of their L3
// caches' ids (the APIC ids carry the CCD above the core). So the Nth Tccd
// of a package is its Nth L3; where a CCD holds several L3s (Zen 2's two
// CCXs) each Tccd takes as many in turn. Counts that do not divide leave
// the CPUs on Tctl.
void HwmonReader::tie_ccds(const Chip& chip, std::vector<Input>& inputs) {
  std::vector<Input*> ccds;
  for (Input& in : inputs)
    if (in.kind == SensorKind::Tccd) ccds.push_back(&in);
  if (ccds.empty()) return;
  std::sort(ccds.begin(), ccds.end(), [](const Input* a, const Input* b) { return a->index < b->index; });
  struct L3 {
    std::optional<uint64_t> id;
    std::vector<unsigned> cpus;
  };
  std::vector<L3> caches;
  for (const CpuPlace& p : cpus_) {
    if (!p.online || p.package != chip.package) continue;
    if (!chip.cpus.empty() && std::find(chip.cpus.begin(), chip.cpus.end(), p.cpu) == chip.cpus.end()) continue;
    const std::string dir = "sys/devices/system/cpu/cpu" + std::to_string(p.cpu) + "/cache/index3";
    if (const auto level = root_.read_u64(dir + "/level"); level && *level != 3) return;
    const Text list = root_.read(dir + "/shared_cpu_list");
    const auto shared = list.ok() ? parse_cpu_list(list.text) : std::nullopt;
    if (!shared || shared->empty()) return; // no L3 topology: every CPU keeps Tctl
    if (std::any_of(caches.begin(), caches.end(), [&](const L3& c) { return c.cpus == *shared; })) continue;
    caches.push_back(L3{root_.read_u64(dir + "/id"), *shared});
  }
  const bool ids = std::all_of(caches.begin(), caches.end(), [](const L3& c) { return c.id.has_value(); });
  std::sort(caches.begin(), caches.end(),
            [&](const L3& a, const L3& b) { return ids ? *a.id < *b.id : a.cpus.front() < b.cpus.front(); });
  if (caches.size() < ccds.size() || caches.size() % ccds.size() != 0) {
    warn("hwmon: k10temp of package " + std::to_string(chip.package) + " has " + std::to_string(ccds.size()) +
         " CCD sensors for " + std::to_string(caches.size()) + " L3 caches: its CPUs show Tctl");
    return;
  }
  const size_t per = caches.size() / ccds.size();
  for (size_t i = 0; i < ccds.size(); ++i) {
    auto cpus = std::make_shared<std::vector<unsigned>>();
    for (size_t k = i * per; k < (i + 1) * per; ++k)
      for (unsigned c : caches[k].cpus)
        if (std::any_of(cpus_.begin(), cpus_.end(), [&](const CpuPlace& p) { return p.cpu == c && p.online; }))
          cpus->push_back(c);
    std::sort(cpus->begin(), cpus->end());
    ccds[i]->ccd_cpus = std::move(cpus);
  }
}

// Each sample checks every instance's name and device: when devices are
// re-probed, hwmonN may now be another chip, and the open files are stale.
bool HwmonReader::renumbered() {
  for (Chip& c : chips_) {
    const Text name = root_.read(c.name);
    if (!name.ok() || trimmed(name.text) != c.driver || root_.link_name(c.dir + "/device") != c.device) return true;
  }
  return false;
}

void HwmonReader::read(Reading& r, double seconds) {
  if (renumbered()) {
    warn("hwmon: sensors were re-probed under new numbers: found again by driver and device");
    scan();
  }
  std::vector<std::pair<std::pair<int, unsigned>, double>> core; // (package, core id), sorted below
  std::map<int, double> package;                                 // Package id or Tctl: the hottest of a package
  std::vector<std::pair<const Chip*, double>> dies;
  std::set<int> blind; // packages whose own sensor fails: their temperature is unknown
  // Package and die sensors every sample (--max-temp watches them); the core
  // sensors of a large machine kPerSampleCoreSensors at a time, in turn. coretemp
  // itself reads a core again only once a second.
  size_t cores = 0;
  for (const Input& in : inputs_) cores += in.kind == SensorKind::Core;
  const size_t turn = r.final ? cores : std::min(cores, kPerSampleCoreSensors);
  size_t core_at = 0;
  r.sensors.reserve(inputs_.size());
  core.reserve(cores);
  for (Input& in : inputs_) {
    bool due = true;
    if (in.kind == SensorKind::Core) {
      due = (core_at + cores - next_core_) % cores < turn;
      ++core_at;
    }
    const Chip& chip = chips_[in.chip];
    if (due) {
      const auto milli = root_.read_i64(in.file);
      in.celsius.reset();
      in.failed = !milli;
      if (milli) in.celsius = double(*milli) / 1000.0;
      if (in.failed && !in.warned) {
        in.warned = true;
        warn(fmt::format("hwmon: {} {} ({}) stopped answering at {:.1f} s: left out from then on{}", chip.driver,
                         in.label, in.file.path(), seconds,
                         in.kind == SensorKind::Package || in.kind == SensorKind::Tctl
                             ? fmt::format(", package {}'s temperature unknown while it fails", chip.package)
                             : std::string()));
      }
    }
    if (in.failed && (in.kind == SensorKind::Package || in.kind == SensorKind::Tctl)) blind.insert(chip.package);
    if (!in.celsius) continue;
    const double c = *in.celsius;
    r.sensors.push_back(SensorValue{in.label, chip.package, in.cpu, c, in.ccd_cpus});
    auto& hottest = r.package_temp_c.try_emplace(chip.package, c).first->second;
    hottest = std::max(hottest, c);
    if (in.kind == SensorKind::Core) core.push_back({{chip.package, in.index}, c});
    if (in.kind == SensorKind::Package || in.kind == SensorKind::Tctl) {
      auto& p = package.try_emplace(chip.package, c).first->second;
      p = std::max(p, c);
      if (in.kind == SensorKind::Tctl && !chip.cpus.empty()) dies.emplace_back(&chip, c);
    }
  }
  if (cores) next_core_ = (next_core_ + turn) % cores;
  for (int p : blind) {
    r.package_temp_c.erase(p);
    package.erase(p);
  }
  std::sort(core.begin(), core.end());
  auto core_of = [&](int pkg, unsigned id) -> const double* {
    const std::pair<int, unsigned> key{pkg, id};
    const auto it = std::lower_bound(core.begin(), core.end(), key,
                                     [](const auto& e, const std::pair<int, unsigned>& k) { return e.first < k; });
    return it != core.end() && it->first == key ? &it->second : nullptr;
  };
  r.temp_c.reserve(cpus_.size());
  for (const CpuPlace& p : cpus_) {
    if (!p.online) continue;
    if (const double* c = p.core >= 0 ? core_of(p.package, unsigned(p.core)) : nullptr)
      r.temp_c[p.cpu] = *c;
    else if (auto pk = package.find(p.package); pk != package.end())
      r.temp_c[p.cpu] = pk->second;
  }
  // A die's Tctl stands for the CPUs of that die, a CCD's Tccd for those of its L3.
  for (const auto& [chip, c] : dies)
    if (!blind.count(chip->package))
      for (unsigned cpu : chip->cpus) r.temp_c[cpu] = c;
  for (const SensorValue& v : r.sensors)
    if (v.cpus)
      for (unsigned cpu : *v.cpus) r.temp_c[cpu] = v.celsius;
}

} // namespace kxstress::telemetry
