// Small helpers shared by the tests.
#pragma once
#include <cpuid.h>
#include <xmmintrin.h>
#ifdef _WIN32
#  include <windows.h>
#else
#  include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <string>

namespace test {

// Runs a scope under the vector runs' MXCSR (flush-to-zero, denormals-are-zero,
// exceptions masked), so the scalar model computes the kernels' bits.
class RunMxcsr {
public:
  RunMxcsr() : saved_(_mm_getcsr()) { _mm_setcsr(0x9FC0); }
  ~RunMxcsr() { _mm_setcsr(saved_); }
  RunMxcsr(const RunMxcsr&) = delete;
  RunMxcsr& operator=(const RunMxcsr&) = delete;

private:
  uint32_t saved_;
};

// Optional expectations for runs on emulated processors: make test runs the
// suite under qemu with KX_EXPECT_CAPS (mask) and KX_EXPECT_FMA (0/1) set.
inline bool expectation(const char* name, uint64_t& out) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return false;
  out = std::strtoull(v, nullptr, 0);
  return true;
}

// Read here, independently of the library's own CPUID code.
inline bool cpu_has_fma() {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 12)) != 0;
}

inline uint64_t page_size() {
#ifdef _WIN32
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  return si.dwPageSize;
#else
  return static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
#endif
}

} // namespace test
