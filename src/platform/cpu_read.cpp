#include "platform/baseline.h"

#include "platform/cpu_features.h"

#include <cpuid.h>

namespace kx::cpu {
namespace {

uint64_t read_xcr0(void*) {
  uint32_t lo = 0, hi = 0;
  // Spelled as an instruction, not the intrinsic, so this file needs no
  // XSAVE target flag; only reached after OSXSAVE was seen set.
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t{hi} << 32) | lo;
}

} // namespace

CpuidSnapshot read_snapshot() {
  CpuidSnapshot s{};
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(0, 0, a, b, c, d);
  s.max_basic_leaf = a;
  if (s.max_basic_leaf >= 1) {
    __cpuid_count(1, 0, a, b, c, d);
    s.leaf1_ecx = c;
    s.leaf1_edx = d;
  }
  if (s.max_basic_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    s.leaf7_ebx = b;
  }
  return s;
}

Xcr0Reader hardware_xcr0() { return Xcr0Reader{&read_xcr0, nullptr}; }

} // namespace kx::cpu
