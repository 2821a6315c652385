// The memory's streaming floor: one in-place sweep of a buffer, every 64-byte
// line read and written back changed (the traffic of the memory check's
// verify-and-rewrite sweeps, without the verifying), with ordinary stores or
// non-temporal ones. One file per instruction set, each with its own flags.
#pragma once
#include <cstddef>
#include <cstdint>

namespace stream_floor {

// Sweeps `bytes` (a multiple of 64) at `p` (64-byte aligned) once, up or
// down, xoring every word with `pattern`.
void sweep_sse2(uint64_t* p, size_t bytes, uint64_t pattern, bool non_temporal, bool down);
void sweep_avx2(uint64_t* p, size_t bytes, uint64_t pattern, bool non_temporal, bool down);

} // namespace stream_floor
