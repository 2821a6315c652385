// The memory room on Windows: the physical memory free, and a job object's
// memory limits where the process runs in one. Windows has no MemAvailable
// or PSI: the free physical memory stands in for the one, nothing for the
// other. A job's limit counts the job's committed memory, which Windows
// tells per process: its room is the limit less this process's commit
// (exact for a job that holds only this process, as one made for the tool).
#include <windows.h>
// after windows.h, whose types it uses
#include <psapi.h>

#include <algorithm>

#include "platform/memory_budget.h"

namespace kxstress {

MemoryRoom read_memory_room(const std::string&) {
  MemoryRoom r;
  MEMORYSTATUSEX s{};
  s.dwLength = sizeof s;
  if (GlobalMemoryStatusEx(&s)) r.total = s.ullTotalPhys, r.available = s.ullAvailPhys;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job, nullptr)) return r;
  const DWORD flags = job.BasicLimitInformation.LimitFlags;
  uint64_t limit = 0;
  if (flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) limit = job.ProcessMemoryLimit;
  if (flags & JOB_OBJECT_LIMIT_JOB_MEMORY)
    limit = limit == 0 ? job.JobMemoryLimit : std::min<uint64_t>(limit, job.JobMemoryLimit);
  if (limit == 0) return r;
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  pmc.cb = sizeof pmc;
  uint64_t used = 0;
  if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc))
    used = pmc.PrivateUsage;
  r.cgroup_room = used >= limit ? 0 : limit - used;
  r.cgroup_limit = limit;
  r.cgroup = "job object";
  return r;
}

} // namespace kxstress
