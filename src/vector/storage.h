// The storage of one vector run, as plain data: the vectors and the counter
// that the run keeps in its frame and that tests fill to drive a kernel from
// a chosen state. No code lives here, so per-set files can share it without
// sharing instructions.
#pragma once
#include <cstdint>

namespace kx::vector {

template <int Lanes> struct VectorStorage {
  alignas(64) float acc[16][Lanes];     // acc0..acc15
  alignas(64) float rows[16][Lanes];    // x0 y0 z0 w0 x1 ... w3, later snapshots
  alignas(64) uint32_t extra[4][Lanes]; // SSE2: mix0..mix3; AVX2: LCG multiplier, increment
  uint32_t step_counter;
};

using Storage4 = VectorStorage<4>;
using Storage8 = VectorStorage<8>;
using Storage16 = VectorStorage<16>;

constexpr uint32_t kWarmupSteps = 4096;
constexpr uint32_t kPollEvery = 256;
constexpr uint32_t kRefreshEvery = 16384;
// MXCSR for the runs: flush-to-zero and denormals-are-zero (0x8040) and all
// six exceptions masked (0x1F80), so a host that unmasked overflow or invalid
// does not trap on the NaNs and infinities the kernels make by design.
constexpr uint32_t kRunMxcsrBits = 0x8040 | 0x1F80;

// Fills rows[16][lanes] with the initial rows, lane by lane.
void fill_rows(float* rows, int lanes);

} // namespace kx::vector
