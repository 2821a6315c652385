#include "platform/baseline.h"

#include "platform/cpu_features.h"

namespace kx::cpu {
namespace {

constexpr uint32_t bit(int n) { return uint32_t{1} << n; }

constexpr uint32_t kLeaf1EdxSse2 = bit(26);
constexpr uint32_t kLeaf1EcxFma = bit(12);
constexpr uint32_t kLeaf1EcxXsave = bit(26);
constexpr uint32_t kLeaf1EcxOsxsave = bit(27);
constexpr uint32_t kLeaf1EcxAvx = bit(28);
constexpr uint32_t kLeaf7EbxAvx2 = bit(5);
constexpr uint32_t kLeaf7EbxAvx512f = bit(16);

constexpr uint64_t kXcr0SseAvx = 0x06; // XMM and YMM upper state
constexpr uint64_t kXcr0Avx512 = 0xE6; // plus opmask, ZMM upper, ZMM16-31

// Processors whose highest basic leaf is below 7 answer leaf 7 with the data
// of their highest leaf; those bits mean nothing.
uint32_t leaf7_ebx(const CpuidSnapshot& cpu) { return cpu.max_basic_leaf >= 7 ? cpu.leaf7_ebx : 0; }

bool xcr0_has(Xcr0Reader xcr0, uint64_t need) { return ((xcr0.read(xcr0.context) & 0xFF) & need) == need; }

} // namespace

// Each level's tests in order; the first that fails ends the evaluation,
// so XCR0 is only read once OSXSAVE is known to be set.
int32_t level_supported(int32_t level, const CpuidSnapshot& cpu, Xcr0Reader xcr0) {
  switch (level) {
  case 0:
    return 1;
  case 1:
    return (cpu.leaf1_edx & kLeaf1EdxSse2) ? 1 : 0;
  case 2:
    if ((cpu.leaf1_ecx & (kLeaf1EcxAvx | kLeaf1EcxXsave)) != (kLeaf1EcxAvx | kLeaf1EcxXsave)) return 0;
    if (!(cpu.leaf1_ecx & kLeaf1EcxOsxsave)) return 0;
    return xcr0_has(xcr0, kXcr0SseAvx) ? 1 : 0;
  case 3:
    if (!(leaf7_ebx(cpu) & kLeaf7EbxAvx2)) return 0;
    if (!(cpu.leaf1_ecx & kLeaf1EcxOsxsave)) return 0;
    if (!xcr0_has(xcr0, kXcr0SseAvx)) return 0;
    return (cpu.leaf1_ecx & kLeaf1EcxFma) ? 1 : 0;
  case 4:
    if (!(leaf7_ebx(cpu) & kLeaf7EbxAvx512f)) return 0;
    if (!(cpu.leaf1_ecx & kLeaf1EcxOsxsave)) return 0;
    return xcr0_has(xcr0, kXcr0Avx512) ? 1 : 0;
  default:
    return -1;
  }
}

uint64_t all_levels(const CpuidSnapshot& cpu, Xcr0Reader xcr0) {
  uint64_t mask = 0;
  for (int32_t level = 1; level <= 4; ++level)
    if (level_supported(level, cpu, xcr0) == 1) mask |= uint64_t{1} << (level - 1);
  return mask;
}

bool has_fma(const CpuidSnapshot& cpu) { return (cpu.leaf1_ecx & kLeaf1EcxFma) != 0; }

bool gate(int32_t level) { return level_supported(level, read_snapshot(), hardware_xcr0()) == 1; }

} // namespace kx::cpu
