// Processor temperatures from hwmon sysfs: coretemp ("Package id N",
// "Core N") on Intel, k10temp (Tctl or Tdie, Tccd1..) on AMD.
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
std::optional<Sensor> classify_sensor(const std::string& driver, const std::string& label);

class HwmonReader : public Reader {
public:
  HwmonReader(const Root& root, const std::vector<CpuPlace>& cpus);
  void read(Reading& r, double seconds) override;

private:
  struct Input {
    std::string path; // tempN_input, millidegrees Celsius
    int package = -1;
    SensorKind kind;
    unsigned index = 0;
  };
  Root root_;
  std::vector<CpuPlace> cpus_;
  std::vector<Input> inputs_;
};

} // namespace kxstress::telemetry
