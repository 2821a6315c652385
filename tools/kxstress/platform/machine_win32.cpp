// Machine description and pinning on Windows, over the Win32 API. CPUs are
// numbered across processor groups (platform/windows_topology.h).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/windows_topology.h"

namespace kxstress {

std::string processor_brand();

namespace {

// Read once: pinning asks for a CPU's group and bit on every thread.
const WindowsTopology& topology() {
  static const WindowsTopology t = parse_windows_topology(read_windows_topology_records());
  return t;
}

// RtlGetVersion reports the real version; GetVersionEx lies to unmanifested programs.
std::string windows_version() {
  using Fn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr) return {};
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (fn == nullptr || fn(&v) != 0) return {};
  return std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
         std::to_string(v.dwBuildNumber);
}

// A string value under HKEY_LOCAL_MACHINE; "" when absent.
std::string registry_string(const char* key, const char* name) {
  char buf[256] = {};
  DWORD size = sizeof buf - 1;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return {};
  return buf;
}

// The microcode revision Windows loaded: the high half of "Update Revision".
std::string microcode_revision() {
  unsigned char rev[8] = {};
  DWORD size = sizeof rev;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "Update Revision",
                   RRF_RT_REG_BINARY, nullptr, rev, &size) != ERROR_SUCCESS ||
      size != sizeof rev)
    return {};
  uint32_t high = 0;
  std::memcpy(&high, rev + 4, 4);
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", unsigned(high));
  return high ? text : "";
}

Host describe_host() {
  Host h;
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD len = sizeof name;
  if (GetComputerNameA(name, &len)) h.hostname = name;
  h.kernel = windows_version();
  h.os = "Windows";
  return h;
}

} // namespace

Machine describe_machine() {
  Machine m;
  m.processor = processor_brand();
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  m.page_size = si.dwPageSize;
  const WindowsTopology& t = topology();
  for (unsigned i = 0; i < t.cpus.size(); ++i) {
    const WindowsCpu& w = t.cpus[i];
    Cpu c;
    c.index = i;
    c.core = w.core;
    c.package = w.package;
    c.smt_sibling = w.smt_sibling;
    // On hybrid parts the higher classes are the faster.
    if (t.max_efficiency > 0) c.core_type = w.efficiency == t.max_efficiency ? "performance" : "efficiency";
    m.cpus.push_back(c);
  }
  m.cores = t.cores > 0 ? t.cores : unsigned(m.cpus.size());
  m.packages = t.packages > 0 ? t.packages : 1;
  LARGE_INTEGER f;
  f.QuadPart = 0;
  QueryPerformanceFrequency(&f);
  m.timer_frequency = uint64_t(f.QuadPart);
  m.timer_source = "QueryPerformanceCounter";
  m.cpu_id = cpu_identity();
  m.cpu_id.microcode = microcode_revision();
  // The serial number is not in the registry: it stays empty.
  m.dmi.vendor = registry_string("HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemManufacturer");
  m.dmi.product = registry_string("HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemProductName");
  m.host = describe_host();
  // One group: the process's affinity mask. Several: since Windows 11 a
  // process's threads may run in any group, and the mask covers only its
  // primary one, so every active CPU is allowed.
  DWORD_PTR process_mask = 0, system_mask = 0;
  const bool one_group = std::none_of(t.cpus.begin(), t.cpus.end(), [](const WindowsCpu& c) { return c.group != 0; });
  if (!one_group) {
    for (unsigned i = 0; i < t.cpus.size(); ++i) m.allowed.push_back(i);
  } else if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
    for (unsigned i = 0; i < t.cpus.size(); ++i)
      if (process_mask & (DWORD_PTR{1} << t.cpus[i].bit)) m.allowed.push_back(i);
  }
  if (m.cpus.empty())
    m.no_cpus_reason = "GetLogicalProcessorInformationEx gave no processors" + (t.error.empty() ? "" : ": " + t.error);
  return m;
}

std::string pin_current_thread(const Machine&, unsigned cpu) {
  const WindowsTopology& t = topology();
  if (cpu >= t.cpus.size()) return "no CPU " + std::to_string(cpu) + " on this machine";
  GROUP_AFFINITY g{};
  g.Group = t.cpus[cpu].group;
  g.Mask = KAFFINITY{1} << t.cpus[cpu].bit;
  if (!SetThreadGroupAffinity(GetCurrentThread(), &g, nullptr))
    return "SetThreadGroupAffinity failed (error " + std::to_string(GetLastError()) + ")";
  return {};
}

uint64_t available_memory() {
  MEMORYSTATUSEX s{};
  s.dwLength = sizeof s;
  return GlobalMemoryStatusEx(&s) ? s.ullAvailPhys : 0;
}

double thread_cpu_seconds() {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  auto secs = [](FILETIME t) { return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7; };
  return secs(kernel) + secs(user);
}

} // namespace kxstress
