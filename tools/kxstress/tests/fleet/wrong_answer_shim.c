/* A faulty core, made to appear under the real kxstress for the Slurm
 * health-check test: preloaded, this KX_Run_SSE2 runs the library's own
 * and then flips one bit of the answer it leaves in the buffer, but only on
 * the CPU named by KX_FLEET_FAULT_CPU. The other CPUs answer right, so the
 * screening sees exactly one core computing wrong. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <kx.h>
#include <sched.h>
#include <stdlib.h>

KX_RunStatus KX_Run_SSE2(void* buffer, uint64_t size, uint32_t mode, uint64_t duration_ms,
                         const volatile int32_t* stop) {
  static KX_RunFn real;
  if (!real) real = (KX_RunFn)dlsym(RTLD_NEXT, "KX_Run_SSE2");
  const KX_RunStatus status = real(buffer, size, mode, duration_ms, stop);
  const char* cpu = getenv("KX_FLEET_FAULT_CPU");
  if (status == 0 && buffer && cpu && sched_getcpu() == atoi(cpu)) ((unsigned char*)buffer)[0] ^= 1;
  return status;
}
