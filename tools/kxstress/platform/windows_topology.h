// The logical CPUs of a Windows machine, numbered across processor groups
// as --cpus and the report number them: group 0's active processors first,
// in the order of their bits, then group 1's, and so on. Windows puts at
// most 64 logical CPUs in a group; a larger machine has several.
// Parsed from GetLogicalProcessorInformationEx(RelationAll)'s records, so
// that a recorded machine (tests) reads the same as the live one.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kxstress {

struct WindowsCpu {
  uint16_t group = 0;
  uint8_t bit = 0; // in the group's affinity mask
  int core = -1;   // numbered across the machine in the records' order
  int package = -1;
  unsigned smt_sibling = 0;
  uint8_t efficiency = 0; // the core's EfficiencyClass (higher is faster)
};

struct WindowsTopology {
  std::vector<WindowsCpu> cpus; // by CPU number
  unsigned cores = 0, packages = 0;
  uint8_t max_efficiency = 0;
  std::string error; // not empty: the records could not be read
};

// From RelationAll's records as GetLogicalProcessorInformationEx gives them.
WindowsTopology parse_windows_topology(const std::vector<char>& records);

// The live machine's records ("" in `error` and no CPUs when the call fails).
std::vector<char> read_windows_topology_records();

// The CPU number of a group's bit, or -1 when that processor is not active.
int windows_cpu_number(const WindowsTopology& t, uint16_t group, uint8_t bit);

} // namespace kxstress
