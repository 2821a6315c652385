// The parts of the machine description read from the processor itself.
#include <cpuid.h>

#include <chrono>
#include <cstring>

#include "platform/features.h"
#include "platform/machine.h"

namespace kxstress {
namespace {

// The member order matters: processor_brand() copies the struct's 16 bytes as text, which CPUID
// lays out in EAX, EBX, ECX, EDX order.
struct Regs {
  unsigned a = 0, b = 0, c = 0, d = 0;
};

Regs cpuid(unsigned leaf, unsigned sub = 0) {
  Regs r;
  __cpuid_count(leaf, sub, r.a, r.b, r.c, r.d);
  return r;
}

} // namespace

const Cpu* find_cpu(const Machine& m, unsigned index) {
  for (const Cpu& c : m.cpus)
    if (c.index == index) return &c;
  return nullptr;
}

std::string processor_brand() {
  // Leaf 0x80000000 gives the highest extended leaf; the brand needs all of 0x80000002 to
  // 0x80000004.
  if (cpuid(0x80000000).a < 0x80000004) return "unknown x86-64 processor";
  // Three leaves of 16 bytes fill 48; the last byte stays zero and ends the string.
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
  const platform::Features& f = platform::features();
  CpuIdentity id;
  id.vendor = f.vendor;
  id.family = f.family, id.model = f.model, id.stepping = f.stepping;
  return id;
}

bool tsc_invariant() {
  if (cpuid(0x80000000).a < 0x80000007) return false;
  // Bit 8 of EDX is the invariant counter flag.
  return (cpuid(0x80000007).d >> 8) & 1;
}

uint64_t calibrate_tsc() {
  using Clock = std::chrono::steady_clock;
  auto tsc = [] {
    uint32_t lo, hi;
    // Without volatile the compiler could merge the two readings into one.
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
  // Ticks per nanosecond scaled to a second and rounded: 6,000,000 ticks in 2,000,000 ns give
  // 3,000,000,000. A counter that did not advance gives 0, on which describe_machine() falls back
  // to CLOCK_MONOTONIC.
  return c1 > c0 ? uint64_t(double(c1 - c0) * 1e9 / ns + 0.5) : 0;
}

std::vector<std::string> level_explanations() {
  const platform::Features& f = platform::features();
  const char* os_off = "processor has it, operating system has not enabled its registers";
  // Index 0 holds level 1. Each chain tests the processor before the operating system, since
  // os_off claims that the processor has the set.
  std::vector<std::string> why(4);
  if (!f.sse2) why[0] = "processor lacks SSE2";

  if (!f.avx)
    why[1] = "processor lacks AVX";
  else if (!f.os_ymm)
    why[1] = os_off;

  if (!f.avx2)
    why[2] = "processor lacks AVX2";
  else if (!f.os_ymm)
    why[2] = os_off;
  else if (!f.fma)
    why[2] = "processor has AVX2 but lacks FMA";

  if (!f.avx512f)
    why[3] = "processor lacks AVX-512F";
  else if (!f.os_zmm)
    why[3] = os_off;
  return why;
}

} // namespace kxstress
