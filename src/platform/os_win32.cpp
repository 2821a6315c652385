#include "platform/baseline.h"

#include "platform/os.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace kx::os {

uint64_t page_size() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwPageSize != 0 ? info.dwPageSize : 4096;
}

void* map_buffer(uint64_t bytes) {
  if (bytes == 0 || bytes > static_cast<uint64_t>(SIZE_MAX)) return nullptr;
  return VirtualAlloc(nullptr, static_cast<SIZE_T>(bytes), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_buffer(void* p) {
  // Releasing a region that was not reserved by VirtualAlloc fails and
  // changes nothing; the result is deliberately not reported.
  if (p != nullptr) VirtualFree(p, 0, MEM_RELEASE);
}

int64_t counter() {
  LARGE_INTEGER v;
  v.QuadPart = 0;
  QueryPerformanceCounter(&v);
  return v.QuadPart;
}

int64_t counter_frequency() {
  LARGE_INTEGER f;
  f.QuadPart = 0;
  QueryPerformanceFrequency(&f);
  return f.QuadPart;
}

} // namespace kx::os

// The library keeps no per-process or per-thread state: every notification
// is acknowledged and nothing else happens.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
