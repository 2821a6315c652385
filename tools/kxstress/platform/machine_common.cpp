// The parts of the machine description read from the processor itself.
#include <cpuid.h>

#include <chrono>
#include <cstring>

#include "platform/machine.h"

namespace kxstress {
namespace {

struct Regs {
  unsigned a = 0, b = 0, c = 0, d = 0;
};

Regs cpuid(unsigned leaf, unsigned sub = 0) {
  Regs r;
  __cpuid_count(leaf, sub, r.a, r.b, r.c, r.d);
  return r;
}

uint64_t xcr0() {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t{hi} << 32) | lo;
}

} // namespace

const Cpu* find_cpu(const Machine& m, unsigned index) {
  for (const Cpu& c : m.cpus)
    if (c.index == index) return &c;
  return nullptr;
}

std::string processor_brand() {
  if (cpuid(0x80000000).a < 0x80000004) return "unknown x86-64 processor";
  char brand[49] = {};
  for (unsigned i = 0; i < 3; ++i) {
    const Regs r = cpuid(0x80000002 + i);
    std::memcpy(brand + 16 * i, &r, 16);
  }
  std::string s(brand);
  const auto first = s.find_first_not_of(' ');
  const auto last = s.find_last_not_of(' ');
  return first == std::string::npos ? "unknown x86-64 processor" : s.substr(first, last - first + 1);
}

CpuIdentity cpu_identity() {
  CpuIdentity id;
  const Regs l0 = cpuid(0);
  char vendor[13] = {};
  std::memcpy(vendor, &l0.b, 4);
  std::memcpy(vendor + 4, &l0.d, 4);
  std::memcpy(vendor + 8, &l0.c, 4);
  id.vendor = vendor;
  if (l0.a < 1) return id;
  const unsigned a = cpuid(1).a;
  const unsigned base_family = (a >> 8) & 0xF, base_model = (a >> 4) & 0xF;
  id.family = base_family == 0xF ? base_family + ((a >> 20) & 0xFF) : base_family;
  id.model = base_family == 0x6 || base_family == 0xF ? base_model | (((a >> 16) & 0xF) << 4) : base_model;
  id.stepping = a & 0xF;
  return id;
}

bool tsc_invariant() {
  if (cpuid(0x80000000).a < 0x80000007) return false;
  return (cpuid(0x80000007).d >> 8) & 1;
}

uint64_t calibrate_tsc() {
  using Clock = std::chrono::steady_clock;
  auto tsc = [] {
    uint32_t lo, hi;
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (uint64_t{hi} << 32) | lo;
  };
  const auto t0 = Clock::now();
  const uint64_t c0 = tsc();
  auto t1 = t0;
  do t1 = Clock::now();
  while (t1 - t0 < std::chrono::milliseconds(2)); // as long as the library measures
  const uint64_t c1 = tsc();
  const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  return c1 > c0 ? uint64_t(double(c1 - c0) * 1e9 / ns + 0.5) : 0;
}

std::vector<std::string> level_explanations() {
  const unsigned max_leaf = cpuid(0).a;
  const Regs l1 = cpuid(1);
  const unsigned l7b = max_leaf >= 7 ? cpuid(7).b : 0;
  const bool osxsave = (l1.c >> 27) & 1;
  const uint64_t x = osxsave ? xcr0() & 0xFF : 0;
  const char* os_off = "processor has it, operating system has not enabled its registers";

  std::vector<std::string> why(4);
  if (!((l1.d >> 26) & 1)) why[0] = "processor lacks SSE2";

  if (!((l1.c >> 28) & 1))
    why[1] = "processor lacks AVX";
  else if (!((l1.c >> 26) & 1))
    why[1] = "processor lacks XSAVE";
  else if (!osxsave || (x & 6) != 6)
    why[1] = os_off;

  if (!((l7b >> 5) & 1))
    why[2] = "processor lacks AVX2";
  else if (!osxsave || (x & 6) != 6)
    why[2] = os_off;
  else if (!((l1.c >> 12) & 1))
    why[2] = "processor has AVX2 but lacks FMA";

  if (!((l7b >> 16) & 1))
    why[3] = "processor lacks AVX-512F";
  else if (!osxsave || (x & 0xE6) != 0xE6)
    why[3] = os_off;
  return why;
}

} // namespace kxstress
