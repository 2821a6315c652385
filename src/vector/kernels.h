// The vector runs after the argument checks and the gate: one per set, each
// compiled with its own set's flags only and entered only after that set's
// gate has passed.
#pragma once
#include <cstdint>

namespace kx::sse2 {
void run(void* buffer, const volatile int32_t* stop_flag);
}
namespace kx::avx {
void run(void* buffer, const volatile int32_t* stop_flag); // avx_fma_step when FMA is there
}
namespace kx::avx2 {
void run(void* buffer, const volatile int32_t* stop_flag);
}
namespace kx::avx512 {
void run(void* buffer, const volatile int32_t* stop_flag);
}
// The AVX-512 kernel built over portable intrinsics, for tests on processors
// without AVX-512; no gate needed.
namespace kx::avx512_portable {
void run(void* buffer, const volatile int32_t* stop_flag);
}
