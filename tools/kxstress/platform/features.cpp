// The one reading of CPUID and XCR0.
#include "platform/features.h"

#include <cpuid.h>

#include <cstring>

namespace kxstress::platform {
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
  // XGETBV raises an invalid-opcode fault unless the operating system has set OSXSAVE, so the
  // caller must test that bit first.
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t{hi} << 32) | lo;
}

bool bit(unsigned word, unsigned n) { return ((word >> n) & 1) != 0; }

} // namespace

Features read_features() {
  Features f;
  const Regs l0 = cpuid(0);
  char vendor[13] = {};
  // Leaf 0 spreads the vendor's twelve letters over EBX, EDX, ECX, in that order; the thirteenth
  // byte stays zero and ends the string.
  std::memcpy(vendor, &l0.b, 4);
  std::memcpy(vendor + 4, &l0.d, 4);
  std::memcpy(vendor + 8, &l0.c, 4);
  f.vendor = vendor;
  if (l0.a < 1) return f;
  const Regs l1 = cpuid(1);
  const unsigned base_family = (l1.a >> 8) & 0xF, base_model = (l1.a >> 4) & 0xF;
  // The extended family is added only to a base of 0xF: 0xF + 0x0A gives 0x19. The extended model
  // is instead the high digit: 9 and 7 give 0x97.
  f.family = base_family == 0xF ? base_family + ((l1.a >> 20) & 0xFF) : base_family;
  f.model = base_family == 0x6 || base_family == 0xF ? base_model | (((l1.a >> 16) & 0xF) << 4) : base_model;
  f.stepping = l1.a & 0xF;

  f.x87 = bit(l1.d, 0), f.cmov = bit(l1.d, 15), f.sse2 = bit(l1.d, 26);
  f.sse3 = bit(l1.c, 0), f.pclmul = bit(l1.c, 1), f.ssse3 = bit(l1.c, 9), f.fma = bit(l1.c, 12);
  f.sse41 = bit(l1.c, 19), f.sse42 = bit(l1.c, 20), f.popcnt = bit(l1.c, 23), f.aes = bit(l1.c, 25);
  f.avx = bit(l1.c, 28), f.f16c = bit(l1.c, 29);
  const bool xsave = bit(l1.c, 26), osxsave = bit(l1.c, 27);
  const uint64_t x = xsave && osxsave ? xcr0() : 0;
  // All the bits must be set, hence the comparison: 0x6 is SSE and AVX state, and 0xE6 adds the
  // three AVX-512 parts. The feature bits below don't take this into account.
  f.os_ymm = (x & 0x6) == 0x6;
  f.os_zmm = (x & 0xE6) == 0xE6;

  // A leaf above the reported maximum can return another leaf's data, so each is checked first;
  // flags not read keep their defaults.
  if (l0.a >= 7) {
    const Regs l7 = cpuid(7);
    f.bmi1 = bit(l7.b, 3), f.avx2 = bit(l7.b, 5), f.erms = bit(l7.b, 9), f.bmi2 = bit(l7.b, 8);
    f.avx512f = bit(l7.b, 16), f.avx512dq = bit(l7.b, 17), f.adx = bit(l7.b, 19), f.avx512cd = bit(l7.b, 28);
    f.sha = bit(l7.b, 29), f.avx512bw = bit(l7.b, 30), f.avx512vl = bit(l7.b, 31);
    f.avx512vbmi = bit(l7.c, 1), f.gfni = bit(l7.c, 8), f.vaes = bit(l7.c, 9), f.vpclmulqdq = bit(l7.c, 10);
    f.avx512vnni = bit(l7.c, 11), f.fsrm = bit(l7.d, 4);
    if (l7.a >= 1) f.avx512bf16 = bit(cpuid(7, 1).a, 5);
  }
  // Extended leaves have a maximum of their own, separate from leaf 0's.
  if (cpuid(0x80000000).a >= 0x80000001) f.lzcnt = bit(cpuid(0x80000001).c, 5);
  return f;
}

const Features& features() {
  // Read once, on the first call; concurrent first callers wait for that one reading.
  static const Features f = read_features();
  return f;
}

// Returns empty when the feature is usable; a missing processor feature is reported ahead of
// missing system support.
std::string lacks(bool has, const char* name, bool os) {
  if (!has) return std::string("processor lacks ") + name;
  if (!os) return std::string("processor has ") + name + ", operating system has not enabled its registers";
  return {};
}

} // namespace kxstress::platform
