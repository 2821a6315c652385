// Processor temperatures from hwmon sysfs: coretemp ("Package id N",
// "Core N") on Intel, k10temp (Tctl or Tdie, Tccd1..) on AMD. A sensor that
// fails during the run is left out from then on, with a warning; while the
// sensor that stands for a package (Package id, Tctl) fails, the package's
// temperature is unknown rather than its cores' hottest.
#pragma once
#include <optional>

#include "telemetry/reading.h"

namespace kxstress::telemetry {

enum class SensorKind { Package, Core, Tctl, Tccd };

struct Sensor {
  SensorKind kind;
  unsigned index = 0; // package id, core id or CCD number
};

// The sensor a driver's label names, or nothing for labels we do not use.
// k10temp's unlabelled temp1 (kernels before 4.20) is its Tctl.
std::optional<Sensor> classify_sensor(const std::string& driver, const std::string& label);

// The AMD node of a k10temp instance's PCI device: the kernel numbers node N's
// northbridge function 0000:00:(18+N).3, whatever the order of the hwmon instances.
std::optional<unsigned> amd_node_of_pci(const std::string& address);

class HwmonReader : public Reader {
public:
  HwmonReader(const Root& root, const std::vector<CpuPlace>& cpus);
  void read(Reading& r, double seconds) override;

private:
  // One hwmon instance, known by its driver and its device, not by its number:
  // re-probed devices come back under other numbers.
  struct Chip {
    std::string dir;            // "sys/class/hwmon/hwmon2"
    std::string driver, device; // "coretemp", "coretemp.0"; "k10temp", "0000:00:19.3"
    int package = -1;
    std::vector<unsigned> cpus; // the CPUs a die's sensor stands for; empty: its package's
    File name;
  };
  struct Input {
    size_t chip = 0;
    std::string label; // the sensor's name as the driver labels it
    File file;         // tempN_input, millidegrees Celsius
    SensorKind kind;
    unsigned index = 0;
    int cpu = -1;                  // a core sensor's first CPU
    std::optional<double> celsius; // the last value read
    // A CCD's sensor (Tccd): the CPUs of its L3, where the topology says.
    std::shared_ptr<const std::vector<unsigned>> ccd_cpus;
    bool failed = false, warned = false; // a sensor that stopped answering, said once
  };
  void scan();
  // Ties a k10temp chip's Tccd sensors to the CPUs of their L3 caches.
  void tie_ccds(const Chip& chip, std::vector<Input>& inputs);
  bool renumbered();
  Root root_;
  std::vector<CpuPlace> cpus_;
  std::vector<Chip> chips_;
  std::vector<Input> inputs_;
  size_t next_core_ = 0; // where the next sample's turn of core sensors starts
};

} // namespace kxstress::telemetry
