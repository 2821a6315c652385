/*
 * Reports which levels the processor and operating system can run, caching nothing between calls.
 */
#include "platform/baseline.h"

#include "kx.h"
#include "platform/cpu_features.h"

extern "C" KX_API int32_t KX_QueryCapabilities(KX_IsaLevel level) {
  if (level == KX_Generic) return 1; // no processor query at all
  if (level < KX_Generic || level > KX_Avx512) return -1;
  return kx::cpu::level_supported(level, kx::cpu::read_snapshot(), kx::cpu::hardware_xcr0());
}

// Levels 1 to 3 supported give 7; level 0 has no bit.
extern "C" KX_API uint64_t KX_QueryAllCapabilities(void) {
  return kx::cpu::all_levels(kx::cpu::read_snapshot(), kx::cpu::hardware_xcr0());
}
