#include "telemetry/interrupts.h"

#include <cstdlib>
#include <sstream>

namespace kxstress::telemetry {

std::map<std::string, std::map<unsigned, uint64_t>> parse_interrupts(const std::string& text) {
  std::map<std::string, std::map<unsigned, uint64_t>> out;
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line)) return out;
  std::vector<unsigned> cpus;
  {
    std::istringstream words(line);
    for (std::string w; words >> w;)
      if (w.rfind("CPU", 0) == 0 && w.size() > 3) cpus.push_back(unsigned(std::strtoul(w.c_str() + 3, nullptr, 10)));
  }
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    if (!(words >> name) || name.size() < 2 || name.back() != ':') continue;
    name.pop_back();
    bool kept = false;
    for (const char* k : kInterruptLines) kept |= name == k;
    if (!kept) continue;
    std::map<unsigned, uint64_t> counts;
    for (unsigned cpu : cpus) {
      std::string w;
      if (!(words >> w) || w.find_first_not_of("0123456789") != std::string::npos) break;
      counts[cpu] = std::strtoull(w.c_str(), nullptr, 10);
    }
    if (counts.size() == cpus.size()) out[name] = std::move(counts);
  }
  return out;
}

InterruptsReader::InterruptsReader(const Root& root) : root_(root) {
  status_.name = "interrupts";
  const Text t = root_.read("proc/interrupts");
  if (!t.ok()) {
    status_.reason = access_reason(root_, t.access, "/proc/interrupts");
    return;
  }
  const auto lines = parse_interrupts(t.text);
  if (!lines.count("MCE") && !lines.count("DFR")) {
    status_.reason = absent_reason(root_, "MCE/DFR lines in /proc/interrupts");
    return;
  }
  status_.available = true;
  std::string names;
  for (const auto& [name, counts] : lines) names += (names.empty() ? "" : " ") + name;
  status_.reason = "/proc/interrupts " + names;
}

void InterruptsReader::read(Reading& r, double) {
  const Text t = root_.read("proc/interrupts", Keep::Open);
  if (t.ok()) r.irq = parse_interrupts(t.text);
}

} // namespace kxstress::telemetry
