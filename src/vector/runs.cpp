#include "platform/baseline.h"

// The four vector run exports: argument checks and the gate run here, in
// plain x86-64 code, before anything compiled for a wider set is entered.
#include "kx.h"
#include "platform/cpu_features.h"
#include "vector/kernels.h"

namespace {

template <void (*Run)(void*, const volatile int32_t*)>
KX_RunStatus checked_run(int32_t level, void* buffer, uint64_t size, const volatile int32_t* stop_flag) {
  if (buffer == nullptr || size < 64) return KX_InvalidArgument;
  if (stop_flag == nullptr) return KX_InvalidArgument; // nothing else could end a vector run
  if (!kx::cpu::gate(level)) return KX_Unsupported;
  Run(buffer, stop_flag);
  return KX_Ok;
}

} // namespace

extern "C" KX_API KX_RunStatus KX_Run_SSE2(void* buffer, uint64_t size, uint32_t, uint64_t,
                                           const volatile int32_t* stop_flag) {
  return checked_run<kx::sse2::run>(KX_Sse2, buffer, size, stop_flag);
}

extern "C" KX_API KX_RunStatus KX_Run_AVX(void* buffer, uint64_t size, uint32_t, uint64_t,
                                          const volatile int32_t* stop_flag) {
  return checked_run<kx::avx::run>(KX_Avx, buffer, size, stop_flag);
}

extern "C" KX_API KX_RunStatus KX_Run_AVX2(void* buffer, uint64_t size, uint32_t, uint64_t,
                                           const volatile int32_t* stop_flag) {
  return checked_run<kx::avx2::run>(KX_Avx2, buffer, size, stop_flag);
}

extern "C" KX_API KX_RunStatus KX_Run_AVX512(void* buffer, uint64_t size, uint32_t, uint64_t,
                                             const volatile int32_t* stop_flag) {
  return checked_run<kx::avx512::run>(KX_Avx512, buffer, size, stop_flag);
}
