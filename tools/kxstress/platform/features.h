// What the processor and the operating system offer, read once from CPUID
// and XGETBV and handed down: every gate of the tool reads this, never
// CPUID itself, so the tool decides from one reading.
#pragma once
#include <cstdint>
#include <string>

namespace kxstress::platform {

struct Features {
  std::string vendor;                           // "GenuineIntel", "AuthenticAMD", ...
  unsigned family = 0, model = 0, stepping = 0; // extended fields folded in

  // Instruction sets (CPUID).
  bool sse2 = false, sse3 = false, ssse3 = false, sse41 = false, sse42 = false;
  bool popcnt = false, lzcnt = false, bmi1 = false, bmi2 = false, adx = false;
  bool aes = false, pclmul = false, sha = false, vaes = false, vpclmulqdq = false, gfni = false;
  bool avx = false, fma = false, f16c = false, avx2 = false;
  bool avx512f = false, avx512dq = false, avx512bw = false, avx512vl = false, avx512cd = false;
  bool avx512vbmi = false, avx512vnni = false, avx512bf16 = false;
  bool x87 = false, cmov = false, erms = false, fsrm = false;

  // Operating-system state: XSAVE enabled and the registers saved (XCR0).
  bool os_ymm = false; // XMM and YMM state
  bool os_zmm = false; // XMM, YMM, opmask and ZMM state
};

// Read on first use and kept; safe from any thread.
const Features& features();

// A fresh reading (the tests compare it with the kept one).
Features read_features();

// Why a set is unusable: "" when `has` and (for a register-state set) `os`,
// else "processor lacks NAME" or that the operating system has not enabled
// its registers.
std::string lacks(bool has, const char* name, bool os = true);

} // namespace kxstress::platform
