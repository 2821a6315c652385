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

// From CPUID; the microcode revision from the operating system ("" if unknown).
struct CpuIdentity {
  std::string vendor;                           // "GenuineIntel", "AuthenticAMD", ...
  unsigned family = 0, model = 0, stepping = 0; // extended fields folded in
  std::string microcode;                        // e.g. "0xd0003d1"
};

// The firmware's system identity, where readable ("" otherwise; the serial
// number is readable by root only on Linux).
struct Dmi {
  std::string vendor, product, serial;
};

struct Host {
  std::string hostname;
  std::string kernel; // release, as uname -r
  std::string os;     // e.g. "Debian GNU/Linux 12 (bookworm)"
};

struct Machine {
  std::string processor; // brand string
  std::vector<Cpu> cpus; // empty when none were found: see no_cpus_reason
  std::string no_cpus_reason;
  std::vector<unsigned> allowed; // this process's CPU affinity, sorted; empty if unknown
  unsigned packages = 0, cores = 0;
  uint64_t page_size = 0;
  uint64_t timer_frequency = 0; // ticks per second of the library's counter
  std::string timer_source;     // "tsc", "CLOCK_MONOTONIC" or "QueryPerformanceCounter"
  CpuIdentity cpu_id;
  Dmi dmi;
  Host host;
};

Machine describe_machine();

// The CPU with this logical number, or null when the machine has none.
const Cpu* find_cpu(const Machine& m, unsigned index);

// Pins the calling thread to one logical CPU; empty on success, else why not.
std::string pin_current_thread(const Machine& m, unsigned cpu);

// Bytes the system could hand out now without swapping (0 when unknown).
uint64_t available_memory();

// CPU time the calling thread has used, in seconds.
double thread_cpu_seconds();

// The processor's identity from CPUID (microcode left empty).
CpuIdentity cpu_identity();

// True when CPUID says the time-stamp counter runs at a constant rate in
// every power state; the library then counts time with it.
bool tsc_invariant();

// Ticks per second of the time-stamp counter, measured against the
// monotonic clock the way the library calibrates it.
uint64_t calibrate_tsc();

// For each level 1..4: empty when supported, else why not ("processor lacks
// AVX2", "processor has it, operating system has not enabled its registers").
std::vector<std::string> level_explanations();

} // namespace kxstress
