// Machine description and pinning on Linux, over hwloc.
#include <hwloc.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "machine.h"

namespace kxstress {

std::string processor_brand();

namespace {

// Loaded once; hwloc topologies may be read from several threads.
hwloc_topology_t topology() {
  // The language runs this initializer once even when several threads arrive together. The
  // topology is kept until the process ends, so objects taken from it stay valid.
  static hwloc_topology_t topo = [] {
    hwloc_topology_t t;
    hwloc_topology_init(&t);
    hwloc_topology_load(t);
    return t;
  }();
  return topo;
}

std::string core_type_of(hwloc_topology_t t, hwloc_const_cpuset_t set) {
  const int kinds = hwloc_cpukinds_get_nr(t, 0);
  if (kinds <= 1) return {}; // not a hybrid processor
  const int kind = hwloc_cpukinds_get_by_cpuset(t, set, 0);
  if (kind < 0) return {};
  // Stays -1 when hwloc cannot rank the kinds.
  int efficiency = -1;
  unsigned nr_infos = 0;
  hwloc_info_s* infos = nullptr;
  hwloc_cpukinds_get_info(t, static_cast<unsigned>(kind), nullptr, &efficiency, &nr_infos, &infos, 0);
  // A core type named by hwloc is preferred; the efficiency rank below is only the fallback.
  for (unsigned i = 0; i < nr_infos; ++i)
    if (std::string(infos[i].name) == "CoreType") return infos[i].value;
  // Rank 0 is the most power-efficient kind. Other values, the unknown -1 included, give
  // "performance".
  return efficiency == 0 ? "efficiency" : "performance";
}

} // namespace

Machine describe_machine() {
  Machine m;
  m.processor = processor_brand();
  hwloc_topology_t t = topology();
  const int pus = hwloc_get_nbobjs_by_type(t, HWLOC_OBJ_PU);
  for (int i = 0; i < pus; ++i) {
    hwloc_obj_t pu = hwloc_get_obj_by_type(t, HWLOC_OBJ_PU, static_cast<unsigned>(i));
    Cpu c;
    // The operating system's number, which pin_current_thread() looks up again. Package and core
    // use hwloc's own numbering instead, and stay -1 without such an ancestor.
    c.index = pu->os_index;
    if (hwloc_obj_t pkg = hwloc_get_ancestor_obj_by_type(t, HWLOC_OBJ_PACKAGE, pu)) c.package = int(pkg->logical_index);
    if (hwloc_obj_t core = hwloc_get_ancestor_obj_by_type(t, HWLOC_OBJ_CORE, pu)) {
      c.core = int(core->logical_index);
      c.smt_sibling = pu->sibling_rank;
    }
    c.core_type = core_type_of(t, pu->cpuset);
    m.cpus.push_back(c);
  }
  // hwloc returns 0 for an object type it did not find, and a negative number when the type sits
  // at several depths; both become 1.
  m.packages = unsigned(std::max(1, hwloc_get_nbobjs_by_type(t, HWLOC_OBJ_PACKAGE)));
  m.cores = unsigned(std::max(1, hwloc_get_nbobjs_by_type(t, HWLOC_OBJ_CORE)));
  m.page_size = uint64_t(sysconf(_SC_PAGESIZE));
  timespec res{};
  clock_getres(CLOCK_MONOTONIC, &res);
  m.timer_frequency = 1'000'000'000; // the library's clock: CLOCK_MONOTONIC in nanoseconds
  std::ifstream os_release("/etc/os-release");
  // Skips the 12 characters up to the equals sign and the opening quote, and drops the closing
  // one: PRETTY_NAME="Linux" has 19 characters, so 5 are taken from position 13.
  for (std::string line; std::getline(os_release, line);)
    if (line.rfind("PRETTY_NAME=", 0) == 0) m.os = line.substr(13, line.size() - 14);
  if (m.os.empty()) m.os = "Linux";
  return m;
}

std::string pin_current_thread(const Machine&, unsigned cpu) {
  hwloc_topology_t t = topology();
  hwloc_obj_t pu = hwloc_get_pu_obj_by_os_index(t, cpu);
  if (pu == nullptr) return "no such CPU";
  // The flags bind just the calling thread, and ask for failure rather than a loose binding.
  if (hwloc_set_cpubind(t, pu->cpuset, HWLOC_CPUBIND_THREAD | HWLOC_CPUBIND_STRICT) != 0)
    return std::string("cannot bind thread: ") + strerror(errno);
  return {};
}

uint64_t available_memory() {
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("MemAvailable:", 0) == 0) {
      // The number follows the 13-character name after spaces, which >> skips. It is in KiB: 2048
      // gives 2097152 bytes.
      std::istringstream words(line.substr(13));
      uint64_t kib = 0;
      words >> kib;
      return kib * 1024;
    }
  return 0;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // 2 s and 500000000 ns give 2.5.
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

} // namespace kxstress
