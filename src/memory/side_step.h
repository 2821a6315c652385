// A short single-precision update the memory run performs every 64
// iterations, so the floating-point unit works beside the integer and memory
// work. Its floats influence nothing the run returns.
#pragma once
#include <cstdint>

namespace kx::memory {

struct SideStepRecord {
  const uint64_t* running_value; // read only: bits 8..23 feed the update
  float* s0;
  float* s1;
  float* s2;
  float* s3;
  float* const* clamp_table; // s0..s3, in that order
};

// Initial values of s0..s3.
constexpr float kSideStepInit[4] = {1.001f, 1.111f, 0.999f, 0.123f};

void scalar_side_step(const SideStepRecord& r);

} // namespace kx::memory
