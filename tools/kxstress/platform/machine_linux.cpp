// Machine description and pinning on Linux, over hwloc.
#include <hwloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/units.h"
#include "platform/machine.h"

namespace kxstress {

// Defined in machine_common.cpp and not declared in machine.h, so the two signatures must be kept
// alike by hand.
std::string processor_brand();

namespace {

// The environment variables that steer hwloc, the usual cause when it finds
// no processors: "; set: HWLOC_XMLFILE=/dev/null", or "".
std::string hwloc_environment() {
  std::string set;
  for (const char* var : {"HWLOC_XMLFILE", "HWLOC_SYNTHETIC", "HWLOC_FSROOT", "HWLOC_COMPONENTS"})
    if (const char* v = std::getenv(var)) set += std::string(set.empty() ? "; set: " : " ") + var + "=" + v;
  return set;
}

// Either t is set and error is empty, or t is null and error says why.
struct Topology {
  hwloc_topology_t t = nullptr; // null when hwloc could not load one
  std::string error;
};

// Loaded once; hwloc topologies may be read from several threads.
const Topology& topology() {
  // The language runs this initializer once even when several threads arrive together. A failure
  // is kept too: later calls return the same error and do not try again. A loaded topology is kept
  // until the process ends.
  static const Topology topo = [] {
    Topology r;
    hwloc_topology_t t;
    if (hwloc_topology_init(&t) != 0) {
      r.error = std::string("hwloc_topology_init failed: ") + std::strerror(errno) + hwloc_environment();
      return r;
    }
    if (hwloc_topology_load(t) != 0) {
      r.error = std::string("hwloc_topology_load failed: ") + std::strerror(errno) + hwloc_environment();
      // A failed load still leaves an initialized topology, which has to be released here.
      hwloc_topology_destroy(t);
      return r;
    }
    r.t = t;
    return r;
  }();
  return topo;
}

std::string core_type_of(hwloc_topology_t t, hwloc_const_cpuset_t set) {
  const int kinds = hwloc_cpukinds_get_nr(t, 0);
  if (kinds <= 1) return {}; // not a hybrid processor
  const int kind = hwloc_cpukinds_get_by_cpuset(t, set, 0);
  if (kind < 0) return {};
  int efficiency = -1;
  unsigned nr_infos = 0;
  hwloc_info_s* infos = nullptr;
  hwloc_cpukinds_get_info(t, static_cast<unsigned>(kind), nullptr, &efficiency, &nr_infos, &infos, 0);
  // The CoreType that hwloc reports is preferred; the efficiency rank, where 0 is the most
  // power-efficient kind, only decides when there is none. The infos array belongs to the topology
  // and must not be freed.
  for (unsigned i = 0; i < nr_infos; ++i)
    if (std::string(infos[i].name) == "CoreType") return infos[i].value;
  return efficiency == 0 ? "efficiency" : "performance";
}

// The first line of a small text file, trailing blanks removed; "" when unreadable.
std::string first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
  return line;
}

// The "microcode" field of /proc/cpuinfo for the first CPU listed.
std::string microcode_revision() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("microcode", 0) == 0) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) return {};
      // "microcode : 0xd0003d1" gives "0xd0003d1".
      const auto start = line.find_first_not_of(' ', colon + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  return {};
}

// Pid 0 means the calling thread, so this must run before that thread is pinned, or the list
// shrinks to the pinned CPU.
std::vector<unsigned> affinity() {
  std::vector<unsigned> out;
  // Tries masks of 1024, 4096, 16384 and so on up to 1048576 CPUs, until one is large enough for
  // the kernel.
  for (int n = 1024; n <= (1 << 20); n *= 4) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      // Walking the bits upwards is what makes the list sorted, as Machine::allowed promises.
      for (int c = 0; c < n; ++c)
        if (CPU_ISSET_S(c, size, set)) out.push_back(unsigned(c));
      CPU_FREE(set);
      return out;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break; // EINVAL: the kernel's mask is larger than ours
  }
  return out;
}

Host describe_host() {
  Host h;
  char name[256] = {};
  // The last byte is kept out of reach because gethostname may leave a truncated name without a
  // terminator.
  if (gethostname(name, sizeof name - 1) == 0) h.hostname = name;
  utsname u{};
  if (uname(&u) == 0) h.kernel = u.release;
  std::ifstream os_release("/etc/os-release");
  for (std::string line; std::getline(os_release, line);)
    if (auto v = os_release_value(line, "PRETTY_NAME")) h.os = *v;
  if (h.os.empty()) h.os = "Linux";
  return h;
}

} // namespace

Machine describe_machine() {
  Machine m;
  m.processor = processor_brand();
  m.cpu_id = cpu_identity();
  m.cpu_id.microcode = microcode_revision();
  m.dmi = {first_line("/sys/class/dmi/id/sys_vendor"), first_line("/sys/class/dmi/id/product_name"),
           first_line("/sys/class/dmi/id/product_serial")};
  m.host = describe_host();
  m.allowed = affinity();
  m.page_size = uint64_t(sysconf(_SC_PAGESIZE));
  // The library's counter: the calibrated time-stamp counter where it is
  // invariant, else CLOCK_MONOTONIC in nanoseconds.
  const uint64_t tsc = tsc_invariant() ? calibrate_tsc() : 0;
  m.timer_frequency = tsc != 0 ? tsc : 1'000'000'000;
  m.timer_source = tsc != 0 ? "tsc" : "CLOCK_MONOTONIC";

  const Topology& topo = topology();
  if (topo.t == nullptr) {
    // Everything filled in above is still returned; only the CPU list and the package and core
    // counts stay empty.
    m.no_cpus_reason = topo.error;
    return m;
  }
  hwloc_topology_t t = topo.t;
  const int pus = hwloc_get_nbobjs_by_type(t, HWLOC_OBJ_PU);
  for (int i = 0; i < pus; ++i) {
    // i is hwloc's logical position, while os_index below is the operating system's number, the
    // one pin_current_thread() looks up. The two orders can differ, so m.cpus need not be sorted
    // by index.
    hwloc_obj_t pu = hwloc_get_obj_by_type(t, HWLOC_OBJ_PU, static_cast<unsigned>(i));
    Cpu c;
    c.index = pu->os_index;
    if (hwloc_obj_t pkg = hwloc_get_ancestor_obj_by_type(t, HWLOC_OBJ_PACKAGE, pu)) c.package = int(pkg->logical_index);
    if (hwloc_obj_t core = hwloc_get_ancestor_obj_by_type(t, HWLOC_OBJ_CORE, pu)) {
      // The logical index is unique across the machine, whereas the operating system may repeat
      // core numbers in each package.
      c.core = int(core->logical_index);
      c.smt_sibling = pu->sibling_rank;
    }
    c.core_type = core_type_of(t, pu->cpuset);
    m.cpus.push_back(c);
  }
  if (m.cpus.empty()) m.no_cpus_reason = "hwloc reported no processing units" + hwloc_environment();
  // hwloc answers -1 when a type sits at several depths; unclamped, that would become 4294967295.
  m.packages = unsigned(std::max(0, hwloc_get_nbobjs_by_type(t, HWLOC_OBJ_PACKAGE)));
  m.cores = unsigned(std::max(0, hwloc_get_nbobjs_by_type(t, HWLOC_OBJ_CORE)));
  // hwloc may show CPUs without package or core objects; a machine that has CPUs then still counts
  // one of each.
  if (!m.cpus.empty()) m.packages = std::max(1u, m.packages), m.cores = std::max(1u, m.cores);
  return m;
}

std::string pin_current_thread(const Machine&, unsigned cpu) {
  hwloc_topology_t t = topology().t;
  if (t == nullptr) return topology().error;
  hwloc_obj_t pu = hwloc_get_pu_obj_by_os_index(t, cpu);
  if (pu == nullptr) return "no such CPU";
  // THREAD limits the binding to the caller, leaving the other threads where they are.
  if (hwloc_set_cpubind(t, pu->cpuset, HWLOC_CPUBIND_THREAD | HWLOC_CPUBIND_STRICT) != 0)
    return std::string("cannot bind thread: ") + strerror(errno);
  return {};
}

uint64_t available_memory() {
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("MemAvailable:", 0) == 0) {
      // Skips the 13 characters of "MemAvailable:". The value is in KiB, so 16384 kB becomes
      // 16777216 bytes.
      std::istringstream words(line.substr(13));
      uint64_t kib = 0;
      words >> kib;
      return kib * 1024;
    }
  return 0;
}

double thread_cpu_seconds() {
  timespec ts{};
  // This clock advances only while the thread runs, so time spent asleep or preempted is not
  // counted.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

} // namespace kxstress
