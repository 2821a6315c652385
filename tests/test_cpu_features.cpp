/*
 * Checks the level tests first on made-up processors and then on the real one. Each made-up
 * machine is a CPUID snapshot plus a fake XCR0 that counts its reads, so the tests can check both
 * the answer and whether the register was touched. On the real machine the single queries, the
 * full mask and the gate must agree with each other and, where available, with the environment's
 * expectations or the flags Linux reports.
 */
#include <gtest/gtest.h>

#include "kx.h"
#include "platform/cpu_features.h"
#include "support.h"

using kx::cpu::CpuidSnapshot;
using kx::cpu::Xcr0Reader;

namespace {

constexpr uint32_t kSse2 = 1u << 26;                                                         // leaf 1 EDX
constexpr uint32_t kFma = 1u << 12, kXsave = 1u << 26, kOsxsave = 1u << 27, kAvx = 1u << 28; // leaf 1 ECX
constexpr uint32_t kAvx2 = 1u << 5, kAvx512f = 1u << 16;                                     // leaf 7 EBX

// Stands in for the register and counts its reads. The reader keeps a pointer to this object, so
// the object must outlive it.
struct FakeXcr0 {
  uint64_t value;
  int reads = 0;
  static uint64_t read(void* self) {
    auto* f = static_cast<FakeXcr0*>(self);
    ++f->reads;
    return f->value;
  }
  Xcr0Reader reader() { return {&FakeXcr0::read, this}; }
};

// Bit level - 1 of mask stands for a level: 1 | 2 | 4 means levels 1 to 3.
struct Machine {
  const char* name;
  CpuidSnapshot cpu;
  uint64_t xcr0;
  uint64_t mask; // expected CapabilityMask
};

// A snapshot lists the highest leaf, leaf 1 ECX, leaf 1 EDX and leaf 7 EBX. XCR0 0x07 enables x87,
// SSE and AVX state; 0xE7 adds the three AVX-512 parts, and 0xC7 lacks the opmask bit among them.
// Another test takes entry 5 by index, so new rows belong after it.
const Machine kMachines[] = {
    {"no SSE2 at all", {1, 0, 0, 0}, 0, 0},
    {"Pentium 4 (SSE2 only, max leaf 2)", {2, 0, kSse2, 0}, 0, 1},
    {"Sandy Bridge (AVX, no FMA)", {13, kAvx | kXsave | kOsxsave, kSse2, 0}, 0x07, 1 | 2},
    {"Haswell", {13, kAvx | kXsave | kOsxsave | kFma, kSse2, kAvx2}, 0x07, 1 | 2 | 4},
    {"AVX2 without FMA", {13, kAvx | kXsave | kOsxsave, kSse2, kAvx2}, 0x07, 1 | 2},
    {"Skylake-X", {22, kAvx | kXsave | kOsxsave | kFma, kSse2, kAvx2 | kAvx512f}, 0xE7, 15},
    {"AVX-512F, OS enables AVX state only", {22, kAvx | kXsave | kOsxsave | kFma, kSse2, kAvx2 | kAvx512f}, 0x07, 7},
    {"AVX-512F, opmask state missing", {22, kAvx | kXsave | kOsxsave | kFma, kSse2, kAvx512f}, 0xC7, 3},
    {"AVX without XSAVE bit", {13, kAvx | kOsxsave, kSse2, 0}, 0x07, 1},
    {"OS left SSE state off in XCR0", {13, kAvx | kXsave | kOsxsave | kFma, kSse2, kAvx2}, 0x05, 1},
    {"AVX2 gate does not test the AVX bit", {13, kXsave | kOsxsave | kFma, kSse2, kAvx2}, 0x07, 1 | 4},
    // A processor without leaf 7 answers it with its highest leaf's data;
    // those bits must not read as AVX2 or AVX-512.
    {"max leaf 6 with garbage in leaf 7", {6, kAvx | kXsave | kOsxsave | kFma, kSse2, 0xFFFFFFFF}, 0xE7, 1 | 2},
    {"bits above bit 7 of XCR0 ignored",
     {22, kAvx | kXsave | kOsxsave | kFma, kSse2, kAvx2 | kAvx512f},
     0xFFFFFFFFFFFFFF06ull,
     1 | 2 | 4},
};

} // namespace

TEST(CpuFeatures, LevelsFollowTheTestsOfEachMachine) {
  for (const Machine& m : kMachines) {
    FakeXcr0 x{m.xcr0};
    EXPECT_EQ(kx::cpu::all_levels(m.cpu, x.reader()), m.mask) << m.name;
    // With mask 1 | 4 = 5, level 2 expects (5 >> 1) & 1 = 0 and level 3 expects (5 >> 2) & 1 = 1.
    for (int32_t level = 1; level <= 4; ++level)
      EXPECT_EQ(kx::cpu::level_supported(level, m.cpu, x.reader()), (m.mask >> (level - 1)) & 1)
          << m.name << " level " << level;
    // Level 0 needs no feature, so even the machine without SSE2 supports it.
    EXPECT_EQ(kx::cpu::level_supported(0, m.cpu, x.reader()), 1) << m.name;
  }
}

TEST(CpuFeatures, OutOfRangeLevelsAreMinusOne) {
  FakeXcr0 x{0xE7};
  // Uses the machine that supports all four levels, so -1 can come from the level number alone.
  for (int32_t level : {-1, 5, 100, INT32_MIN, INT32_MAX})
    EXPECT_EQ(kx::cpu::level_supported(level, kMachines[5].cpu, x.reader()), -1) << level;
  EXPECT_EQ(KX_QueryCapabilities(5), -1);
  EXPECT_EQ(KX_QueryCapabilities(-1), -1);
  EXPECT_EQ(KX_QueryCapabilities(0), 1);
}

// XGETBV raises an invalid-opcode fault when OSXSAVE is clear, so a read here would crash on a
// real processor. The fake would allow everything, yet just levels 0 and 1 may pass.
TEST(CpuFeatures, Xcr0IsNeverReadWithoutOsxsave) {
  const CpuidSnapshot cpu{22, kAvx | kXsave | kFma, kSse2, kAvx2 | kAvx512f}; // OSXSAVE clear
  FakeXcr0 x{0xE7};
  EXPECT_EQ(kx::cpu::all_levels(cpu, x.reader()), 1u);
  for (int32_t level = 0; level <= 4; ++level) EXPECT_EQ(kx::cpu::level_supported(level, cpu, x.reader()), level <= 1);
  EXPECT_EQ(x.reads, 0);
}

TEST(CpuFeatures, Xcr0IsNotReadWhenAnEarlierTestFails) {
  const CpuidSnapshot cpu{22, kXsave | kOsxsave, kSse2, 0}; // no AVX, AVX2, AVX-512F
  // The fake enables all state, so the missing feature bits alone must rule the higher levels out,
  // before any read.
  FakeXcr0 x{0xE7};
  EXPECT_EQ(kx::cpu::all_levels(cpu, x.reader()), 1u);
  EXPECT_EQ(x.reads, 0);
}

TEST(CpuFeatures, ThisMachineAgreesBetweenQueriesAndMask) {
  const uint64_t mask = KX_QueryAllCapabilities();
  // Just the low four bits, one per level from 1 to 4, may be set.
  EXPECT_EQ(mask & ~uint64_t{15}, 0u);
  for (int32_t level = 1; level <= 4; ++level) {
    EXPECT_EQ(KX_QueryCapabilities(level), static_cast<int32_t>((mask >> (level - 1)) & 1)) << level;
    EXPECT_EQ(kx::cpu::gate(level), ((mask >> (level - 1)) & 1) != 0) << level;
  }
  EXPECT_EQ(mask & 1, 1u) << "every x86-64 processor has SSE2";
  uint64_t expected;
  // Without the variable no particular mask is expected, so the test also runs on ordinary
  // machines.
  if (test::expectation("KX_EXPECT_CAPS", expected)) {
    EXPECT_EQ(mask, expected) << "emulated processor";
  }
  if (test::expectation("KX_EXPECT_FMA", expected)) {
    EXPECT_EQ(kx::cpu::has_fma(kx::cpu::read_snapshot()), expected != 0);
  }
}

#ifdef __linux__
#  include <fstream>
#  include <set>
#  include <sstream>

// Linux lists a flag only when the processor has it and, for register state,
// when the kernel enabled it: the mask must agree with /proc/cpuinfo.
TEST(CpuFeatures, ThisMachineAgreesWithProcCpuinfo) {
  uint64_t ignored;
  if (test::expectation("KX_EXPECT_CAPS", ignored)) GTEST_SKIP() << "emulated processor: /proc/cpuinfo is the host's";
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  // The first flags line is enough, so the loop stops there.
  while (std::getline(in, line))
    if (line.rfind("flags", 0) == 0) {
      std::istringstream words(line.substr(line.find(':') + 1));
      // Whole words go into the set, so "avx2" does not count as "avx".
      for (std::string w; words >> w;) flags.insert(w);
      break;
    }
  if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  // The AVX2 level needs fma as well, as in the machine table: avx2 alone adds nothing to the
  // mask.
  const uint64_t expected = (flags.count("sse2") ? 1 : 0) | (flags.count("avx") ? 2 : 0) |
                            (flags.count("avx2") && flags.count("fma") ? 4 : 0) | (flags.count("avx512f") ? 8 : 0);
  EXPECT_EQ(KX_QueryAllCapabilities(), expected);
}
#endif
