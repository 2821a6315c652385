// Which instruction-set levels can run here, as pure functions of a snapshot
// of the processor's identification registers, so tests can feed them any
// processor. The queries and the run gates share these functions.
#pragma once
#include <cstdint>

namespace kx::cpu {

// leaf7_ebx counts only when max_basic_leaf is at least 7: processors without
// leaf 7 answer it with their highest leaf's data.
struct CpuidSnapshot {
  uint32_t max_basic_leaf; // CPUID leaf 0, EAX
  uint32_t leaf1_ecx;
  uint32_t leaf1_edx;
  uint32_t leaf7_ebx; // CPUID leaf 7 sub-leaf 0, EBX
};

// XGETBV(0). Executing it faults unless the OS has set CR4.OSXSAVE, so the
// tests call the reader only after CPUID has reported OSXSAVE.
struct Xcr0Reader {
  uint64_t (*read)(void* context);
  void* context;
};

// 1 supported, 0 not, -1 for an id outside 0..4.
int32_t level_supported(int32_t level, const CpuidSnapshot& cpu, Xcr0Reader xcr0);

// Bit n-1 set for every supported level n in 1..4.
uint64_t all_levels(const CpuidSnapshot& cpu, Xcr0Reader xcr0);

// CPUID leaf 1 ECX bit 12.
bool has_fma(const CpuidSnapshot& cpu);

// Hardware side: reads this processor.
CpuidSnapshot read_snapshot();
Xcr0Reader hardware_xcr0();

// level_supported() on this processor; the gate of every vector run.
bool gate(int32_t level);

} // namespace kx::cpu
