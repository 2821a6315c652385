// The register file as the hardware runner loads and captures it; the
// offsets are the assembly's (run_entry.S).
#pragma once
#include <cstddef>
#include <cstdint>

namespace kxstress::snapshots {

struct alignas(64) MachineState {
  uint64_t gpr[16];    // 0
  uint64_t rflags;     // 128
  uint64_t width;      // 136: 16, 32 or 64: which vector registers are loaded and captured
  uint8_t pad[48];     //
  uint8_t zmm[32][64]; // 192: ymm0-15 at width 32, all at 64
  uint64_t k[8];       // 2240
  uint8_t fx[512];     // 2304: the FXSAVE image: x87, MXCSR, xmm0-15
};
static_assert(offsetof(MachineState, rflags) == 128 && offsetof(MachineState, width) == 136);
static_assert(offsetof(MachineState, zmm) == 192 && offsetof(MachineState, k) == 2240);
static_assert(offsetof(MachineState, fx) == 2304);

} // namespace kxstress::snapshots
