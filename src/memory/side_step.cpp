#include "platform/baseline.h"

#include "memory/side_step.h"

#include <bit>

namespace kx::memory {

void scalar_side_step(const SideStepRecord& r) {
  const float x = static_cast<float>((*r.running_value >> 8) & 0xFFFF);
  // Each product and sum rounded on its own (-ffp-contract=off).
  *r.s0 = ((x * 0.000001f + 1.0f) * *r.s2) + (*r.s0 * *r.s1);
  *r.s1 = (*r.s1 * *r.s2) + (*r.s3 * 1.003f);
  *r.s2 = (*r.s3 * *r.s2) + (*r.s0 * 0.997f);
  *r.s3 = (*r.s0 * *r.s3) + (*r.s1 * 0.123f);
  for (int k = 0; k < 4; ++k) {
    float* s = r.clamp_table[k];
    // Exponent forced to 126 with mantissa bits 20 and 21 set, sign kept:
    // the same bits as the vector kernels' clamp (AND 0x807FFFFF, OR
    // 0x3F300000) for every input.
    *s = std::bit_cast<float>((std::bit_cast<uint32_t>(*s) & 0xbf7fffffu) | 0x3f300000u);
  }
  // Nothing reads the floats; this barrier claims to read and rewrite them,
  // so every store above happens and the next call loads them afresh.
  __asm__ volatile("" : "+m"(*r.s0), "+m"(*r.s1), "+m"(*r.s2), "+m"(*r.s3));
}

} // namespace kx::memory
