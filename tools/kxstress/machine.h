// What the tool needs from the machine and its operating system: topology,
// pinning, free memory, per-thread CPU time, and why a level is missing.
// One implementation over hwloc (Linux), one over the Win32 API.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kxstress {

struct Cpu {
  unsigned index;           // logical CPU number, as in --cpus
  int package = -1;         // -1 when unknown
  int core = -1;            // physical core within the machine
  unsigned smt_sibling = 0; // 0 for the first hardware thread of its core
  std::string core_type;    // e.g. "performance"/"efficiency" on hybrid parts, else empty
};

struct Machine {
  std::string processor; // brand string
  std::vector<Cpu> cpus;
  unsigned packages = 0, cores = 0;
  uint64_t page_size = 0;
  uint64_t timer_frequency = 0; // ticks per second of the library's timer
  std::string os;
};

Machine describe_machine();

// Pins the calling thread to one logical CPU; empty on success, else why not.
std::string pin_current_thread(const Machine& m, unsigned cpu);

// Bytes the system could hand out now without swapping (0 when unknown).
uint64_t available_memory();

// CPU time the calling thread has used, in seconds.
double thread_cpu_seconds();

// For each level 1..4: empty when supported, else why not ("processor lacks
// AVX2", "processor has it, operating system has not enabled its registers").
std::vector<std::string> level_explanations();

} // namespace kxstress
