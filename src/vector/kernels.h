// Entry points of the per-set kernels. Each is compiled with its own set's
// flags only and may be called only after that set's gate has passed.
// run() is the vector run after the argument checks and the gate; the other
// functions let tests drive a kernel from a chosen lab.
#pragma once
#include <cstdint>

#include "vector/lab.h"

namespace kx::sse2 {
void run(void* buffer, const volatile int32_t* stop_flag);
void init(vector::Lab4& lab);              // initial rows, mix vectors, counter 0
void steps(vector::Lab4& lab, uint32_t n); // n calls of sse2_step
void lane_mix(vector::Lab4& lab);          // sse2_lane_mix alone
void refresh(vector::Lab4& lab);           // sse2_refresh alone
void clamp_all(vector::Lab4& lab);
} // namespace kx::sse2

namespace kx::avx {
void run(void* buffer, const volatile int32_t* stop_flag); // avx_fma_step when FMA is there
void init(vector::Lab8& lab);
void steps(vector::Lab8& lab, uint32_t n, bool fused); // fused needs FMA
void xor_mix(vector::Lab8& lab);
void refresh(vector::Lab8& lab);
void clamp_all(vector::Lab8& lab);
} // namespace kx::avx

namespace kx::avx2 {
void run(void* buffer, const volatile int32_t* stop_flag);
void init(vector::Lab8& lab); // initial rows, LCG constants, counter 0
void steps(vector::Lab8& lab, uint32_t n);
void xor_mix(vector::Lab8& lab);
void lcg_mix(vector::Lab8& lab);
void refresh(vector::Lab8& lab);
void clamp_all(vector::Lab8& lab);
} // namespace kx::avx2

namespace kx::avx512 {
void run(void* buffer, const volatile int32_t* stop_flag);
void init(vector::Lab16& lab);
void steps(vector::Lab16& lab, uint32_t n);
void xor_mix(vector::Lab16& lab);
void refresh(vector::Lab16& lab);
void clamp_all(vector::Lab16& lab);
} // namespace kx::avx512

// The AVX-512 kernel built over portable intrinsics, for tests on processors
// without AVX-512; same functions, no gate needed.
namespace kx::avx512_portable {
void run(void* buffer, const volatile int32_t* stop_flag);
void init(vector::Lab16& lab);
void steps(vector::Lab16& lab, uint32_t n);
void xor_mix(vector::Lab16& lab);
void refresh(vector::Lab16& lab);
void clamp_all(vector::Lab16& lab);
} // namespace kx::avx512_portable
