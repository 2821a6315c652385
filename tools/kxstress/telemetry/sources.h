// Every source this system can have, each probed once: available, or why not.
#pragma once
#include <memory>

#include "telemetry/reading.h"

namespace kxstress::telemetry {

std::vector<std::unique_ptr<Reader>> open_sources(const Root& root, const std::vector<CpuPlace>& cpus);

// A source this platform does not have, kept so that the list names it.
class AbsentSource : public Reader {
public:
  AbsentSource(std::string name, std::string reason) {
    status_.name = std::move(name);
    status_.reason = std::move(reason);
  }
  void read(Reading&, double) override {}
};

} // namespace kxstress::telemetry
