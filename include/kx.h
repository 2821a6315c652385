/*
 * kx.h - processor stress library, public C interface.
 *
 * kx keeps processor cores and the memory system busy for burn-in, overclock,
 * thermal and faulty-core testing. The host (your stress tool) owns every
 * thread and every byte: the library starts no threads, keeps no pointer
 * after a call returns and allocates nothing during a run.
 *
 * Typical host
 *   1. KX_QueryAllCapabilities() to learn which runs this machine can execute.
 *   2. One KX_AllocBuffer() per thread (at least 64 bytes).
 *   3. Start the threads; each calls one KX_Run_* with its own buffer and a
 *      pointer to a stop flag (int32_t, 0 = keep going) shared by all.
 *   4. Set the flag to non-zero from any thread; every run returns KX_Ok.
 *   5. Read each run's result from its buffer, then KX_FreeBuffer() it.
 *
 * Runs
 *   All five runs share one signature (KX_RunFn) and occupy the calling
 *   thread until they end. Arguments are checked first, in this order, and
 *   a failed check touches nothing (buffer, flag, control word):
 *     buffer == NULL                                 -> KX_InvalidArgument
 *     size < 64                                      -> KX_InvalidArgument
 *     nothing could ever end the run (see each run)  -> KX_InvalidArgument
 *     vector runs: instruction set not usable        -> KX_Unsupported
 *   A run that got past these checks always returns KX_Ok.
 *
 * Stop flag
 *   Read with one atomic 32-bit load per poll, never written. Any non-zero
 *   value ends the run. A host that reuses a flag clears it before the next
 *   run. Several runs may share one flag.
 *
 * Threads
 *   Every function may be called from any thread at any time; any number of
 *   runs may execute at once, each with its own buffer.
 */
#ifndef KX_H
#define KX_H

#include <stdint.h>

#define KX_VERSION_MAJOR 1
#define KX_VERSION_MINOR 0
#define KX_VERSION_PATCH 0
/* 10000 * major + 100 * minor + patch, for #if comparisons. */
#define KX_VERSION (KX_VERSION_MAJOR * 10000 + KX_VERSION_MINOR * 100 + KX_VERSION_PATCH)

/* KX_API marks the exports. Windows hosts import them from kx.dll; define
 * KX_STATIC when linking the library's objects directly. */
#if defined(_WIN32)
#  if defined(KX_BUILDING_LIBRARY)
#    define KX_API __declspec(dllexport)
#  elif defined(KX_STATIC)
#    define KX_API
#  else
#    define KX_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) && defined(KX_BUILDING_LIBRARY)
#  define KX_API __attribute__((visibility("default")))
#else
#  define KX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status of every run. No run returns any other value (2 is never used). */
typedef int32_t KX_RunStatus;
#define KX_Ok 0              /* ran and ended normally */
#define KX_InvalidArgument 1 /* see "Runs" above; nothing was touched */
#define KX_Unsupported 3     /* vector run whose instruction set the processor
                                lacks or the operating system has not enabled */

/* Instruction-set levels, as passed to KX_QueryCapabilities. */
typedef int32_t KX_IsaLevel;
#define KX_Generic 0 /* KX_Run_Generic: always available */
#define KX_Sse2 1    /* KX_Run_SSE2 */
#define KX_Avx 2     /* KX_Run_AVX */
#define KX_Avx2 3    /* KX_Run_AVX2 (needs FMA too) */
#define KX_Avx512 4  /* KX_Run_AVX512 (Foundation) */

/* Bits of the mask from KX_QueryAllCapabilities: bit n-1 for level n.
 * All other bits are always 0. */
#define KX_CAP_SSE2 UINT64_C(0x1)
#define KX_CAP_AVX UINT64_C(0x2)
#define KX_CAP_AVX2 UINT64_C(0x4)
#define KX_CAP_AVX512 UINT64_C(0x8)

/* The common signature of the five runs.
 *   buffer       caller-owned, readable and writable, 8-byte aligned or
 *                better; only the calling run may use it meanwhile
 *   size         bytes of buffer, at least 64
 *   mode         KX_Run_Generic: access pattern (KX_PATTERN_*); vector runs
 *                ignore it
 *   duration_ms  KX_Run_Generic: end after this many milliseconds
 *                (0 = no deadline); vector runs ignore it
 *   stop_flag    ends the run when it reads non-zero (see "Stop flag") */
typedef KX_RunStatus (*KX_RunFn)(void* buffer, uint64_t size, uint32_t mode,
                                 uint64_t duration_ms,
                                 const volatile int32_t* stop_flag);

/* Access patterns of KX_Run_Generic; any mode above 3 acts as Mixed. */
#define KX_PATTERN_MIXED 0      /* phases of sequential, doubling stride and
                                   random lines, two lines per iteration */
#define KX_PATTERN_SEQUENTIAL 1 /* line after line, wrapping */
#define KX_PATTERN_STRIDED 2    /* stride growing by 64 on each wrap: 256 up to
                                   4096 bytes, then from 64 again */
#define KX_PATTERN_RANDOM 3     /* lines from a 64-bit LCG */

/* Memory and integer stress on one core; needs no particular instruction set.
 * Rewrites whole 64-byte lines within the first (size & ~63) bytes and XORs
 * its 64-bit result into the buffer's first 8 bytes; bytes past the last whole
 * line are never touched. Ends when the flag reads non-zero (polled before
 * every iteration) or when duration_ms have passed.
 * stop_flag may be NULL when duration_ms is not 0; NULL with duration_ms 0
 * could never end and returns KX_InvalidArgument. */
KX_API KX_RunStatus KX_Run_Generic(void* buffer, uint64_t size, uint32_t mode,
                                   uint64_t duration_ms,
                                   const volatile int32_t* stop_flag);

/* Floating-point and vector stress on one core, 128/256/256/512-bit vectors.
 * Never reads the buffer; at the end writes one float into bytes 0..3 (a
 * magnitude from 2.75 to under 4 when all terms share a sign, always under 4)
 * and touches nothing else. Performs 4096 warm-up steps, then polls the flag
 * every 256 steps; only the flag ends it (stop_flag must not be NULL:
 * KX_InvalidArgument). A flag already set at the call gives exactly the
 * warm-up, whose result is a known answer for screening cores: the same on
 * every healthy processor for the same library build, with the caller's
 * MXCSR rounding at its default, round-to-nearest. The run keeps the
 * caller's rounding bits, so another rounding mode gives other answers; and
 * KX_Run_AVX's answer differs between processors with and without FMA.
 * While running, the thread's MXCSR has flush-to-zero, denormals-are-zero and
 * all exceptions masked, rounding as the caller set it; the caller's exact
 * MXCSR is restored on return.
 * Returns KX_Unsupported when KX_QueryCapabilities for its level is not 1.
 * KX_Run_AVX uses fused multiply-add when the processor has FMA. */
KX_API KX_RunStatus KX_Run_SSE2(void* buffer, uint64_t size, uint32_t mode,
                                uint64_t duration_ms,
                                const volatile int32_t* stop_flag);
KX_API KX_RunStatus KX_Run_AVX(void* buffer, uint64_t size, uint32_t mode,
                               uint64_t duration_ms,
                               const volatile int32_t* stop_flag);
KX_API KX_RunStatus KX_Run_AVX2(void* buffer, uint64_t size, uint32_t mode,
                                uint64_t duration_ms,
                                const volatile int32_t* stop_flag);
KX_API KX_RunStatus KX_Run_AVX512(void* buffer, uint64_t size, uint32_t mode,
                                  uint64_t duration_ms,
                                  const volatile int32_t* stop_flag);

/* 1 when the level's run can execute here (the processor has the
 * instructions and the operating system has enabled their registers),
 * 0 when not, -1 when level is not one of KX_Generic..KX_Avx512.
 * Asks the processor afresh on every call. */
KX_API int32_t KX_QueryCapabilities(KX_IsaLevel level);

/* KX_CAP_* bits of every supported level; the same tests as above. */
KX_API uint64_t KX_QueryAllCapabilities(void);

/* Page-aligned, zero-filled memory of size bytes rounded up to whole pages,
 * straight from the operating system. NULL when size is 0, when the
 * rounding would pass 2^64, or when the system refuses. */
KX_API void* KX_AllocBuffer(uint64_t size);

/* Releases a buffer from KX_AllocBuffer; NULL does nothing. Never free a
 * buffer that a run is still using. */
KX_API void KX_FreeBuffer(void* buffer);

#ifdef __cplusplus
} /* extern "C" */

namespace kx {
/* The same values, scoped, for C++ hosts. */
enum class RunStatus : int32_t { Ok = KX_Ok, InvalidArgument = KX_InvalidArgument, Unsupported = KX_Unsupported };
enum class IsaLevel : int32_t { Generic = KX_Generic, Sse2 = KX_Sse2, Avx = KX_Avx, Avx2 = KX_Avx2, Avx512 = KX_Avx512 };
enum class AccessPattern : uint32_t {
  Mixed = KX_PATTERN_MIXED,
  Sequential = KX_PATTERN_SEQUENTIAL,
  Strided = KX_PATTERN_STRIDED,
  Random = KX_PATTERN_RANDOM
};
} // namespace kx
#endif

#endif /* KX_H */
