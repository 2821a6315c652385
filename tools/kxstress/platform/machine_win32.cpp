// Machine description and pinning on Windows, over the Win32 API (one
// processor group, up to 64 logical CPUs).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace kxstress {

std::string processor_brand();

namespace {

template <class F> void for_each_relation(LOGICAL_PROCESSOR_RELATIONSHIP rel, F f) {
  DWORD len = 0;
  GetLogicalProcessorInformationEx(rel, nullptr, &len);
  std::vector<char> buf(len);
  auto* p = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data());
  if (len == 0 || !GetLogicalProcessorInformationEx(rel, p, &len)) return;
  for (DWORD off = 0; off < len;) {
    auto* e = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data() + off);
    f(*e);
    off += e->Size;
  }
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
  const unsigned n = si.dwNumberOfProcessors;
  for (unsigned i = 0; i < n; ++i) {
    Cpu c;
    c.index = i;
    m.cpus.push_back(c);
  }
  // EfficiencyClass follows Flags (Windows 10+); these MinGW headers still
  // call it Reserved[0]. On hybrid parts the higher classes are the faster.
  int core = 0;
  BYTE max_class = 0;
  for_each_relation(RelationProcessorCore, [&](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& e) {
    max_class = std::max(max_class, e.Processor.Reserved[0]);
  });
  for_each_relation(RelationProcessorCore, [&](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& e) {
    unsigned sibling = 0;
    for (unsigned i = 0; i < n && i < 64; ++i)
      if (e.Processor.GroupMask[0].Mask & (KAFFINITY{1} << i)) {
        m.cpus[i].core = core;
        m.cpus[i].smt_sibling = sibling++;
        if (max_class > 0) m.cpus[i].core_type = e.Processor.Reserved[0] == max_class ? "performance" : "efficiency";
      }
    ++core;
  });
  int package = 0;
  for_each_relation(RelationProcessorPackage, [&](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& e) {
    for (unsigned i = 0; i < n && i < 64; ++i)
      if (e.Processor.GroupMask[0].Mask & (KAFFINITY{1} << i)) m.cpus[i].package = package;
    ++package;
  });
  m.cores = core > 0 ? unsigned(core) : n;
  m.packages = package > 0 ? unsigned(package) : 1;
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
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
    for (unsigned i = 0; i < n && i < 64; ++i)
      if (process_mask & (DWORD_PTR{1} << i)) m.allowed.push_back(i);
  if (m.cpus.empty()) m.no_cpus_reason = "GetSystemInfo reported no processors";
  return m;
}

std::string pin_current_thread(const Machine&, unsigned cpu) {
  if (cpu >= 64) return "CPUs beyond the first 64 are not supported on Windows";
  if (SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << cpu) == 0)
    return "SetThreadAffinityMask failed (error " + std::to_string(GetLastError()) + ")";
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
