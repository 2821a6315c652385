// What memory this process may really use now: the machine's free memory,
// the limits of the cgroups it runs in (systemd's MemoryMax, a Slurm job's
// --mem, a container's), less a reserve left to the rest of the machine;
// and how hard the kernel works to find memory (pressure stall information).
// The memory check is sized from it and yields to it while it runs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kxstress {

// /proc/pressure/memory, its "some" line: the share of the last ten seconds
// in which some task stalled waiting for memory (percent), and the stall
// time in all (microseconds).
struct MemoryPressure {
  double some_avg10 = 0;
  uint64_t some_total_us = 0;
};

struct MemoryRoom {
  uint64_t total = 0;     // MemTotal; 0 when unknown
  uint64_t available = 0; // MemAvailable; 0 when unknown
  // The tightest cgroup from this process's own up to the root: its limit
  // (v2: the smaller of memory.max and memory.high; v1:
  // memory.limit_in_bytes) less its usage (memory.current,
  // memory.usage_in_bytes). None when no cgroup on the way sets a limit.
  std::optional<uint64_t> cgroup_room;
  uint64_t cgroup_limit = 0;              // that cgroup's limit
  std::string cgroup;                     // and its directory
  std::optional<MemoryPressure> pressure; // none where PSI is off
};

// Left to the rest of the machine: the larger of 1 GiB and 5% of MemTotal.
uint64_t memory_reserve(const MemoryRoom& r);
// What the process could take now: the smaller of MemAvailable and the
// cgroup's room (0 when neither is known).
uint64_t memory_free(const MemoryRoom& r);
// memory_free less the reserve, 0 when the reserve takes it all.
uint64_t memory_usable(const MemoryRoom& r);

// Reads it under `root`: "/" on the machine, a fixture tree in tests. Reads
// proc/meminfo, proc/self/cgroup, proc/self/mountinfo (where the cgroup
// hierarchies are mounted; sys/fs/cgroup when it does not say), the cgroup
// files under those mounts, and proc/pressure/memory. A file that is
// missing or unreadable leaves its part unknown. On Windows: the physical
// memory free and the job object's limits (GlobalMemoryStatusEx,
// QueryInformationJobObject); `root` is ignored.
MemoryRoom read_memory_room(const std::string& root = "/");

// The parsers behind it (the tests feed them fixtures).
struct Meminfo {
  uint64_t total = 0, available = 0; // bytes; 0 when absent
};
Meminfo parse_meminfo(std::string_view text);
// A cgroup limit file: a number of bytes, or "max" (none). v1's "no limit"
// (PAGE_COUNTER_MAX pages, about 2^63) is none too.
std::optional<uint64_t> parse_memory_limit(std::string_view text);
std::optional<uint64_t> parse_memory_count(std::string_view text); // a usage: a number
std::optional<MemoryPressure> parse_memory_pressure(std::string_view text);

// /proc/self/cgroup: this process's cgroup in the v2 hierarchy ("0::/a/b")
// and in v1's memory controller ("4:memory:/a/b"); "" where it is in none.
struct CgroupPaths {
  std::string v2, v1_memory;
};
CgroupPaths parse_proc_cgroup(std::string_view text);
// /proc/self/mountinfo: where the v2 hierarchy and v1's memory controller
// are mounted, and which cgroup each mount shows as its root ("/" unless a
// container mounted a subtree). Mount points "" when not mounted.
struct CgroupMounts {
  std::string v2, v2_root = "/", v1_memory, v1_memory_root = "/";
};
CgroupMounts parse_mountinfo(std::string_view text);

} // namespace kxstress
