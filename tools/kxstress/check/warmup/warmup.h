// The library's known answers, pinned: a vector run whose stop flag is set
// before the call performs exactly its warm-up, a pure function of the run
// (and, for KX_Run_AVX, of whether the processor has FMA). Every correct
// x86-64 processor gives these bits under the default rounding mode, so a CPU
// that gives others is wrong even when it runs alone.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "check/outcome.h"
#include "platform/workloads.h"

namespace kxstress {

struct WarmupAnswer {
  Workload workload;
  bool fma;         // KX_Run_AVX only: the fused step (FMA present) or the plain one
  const char* name; // the check's name in reports
  uint32_t bits;    // the run's result float
};

// One entry per run and, for AVX, per step.
const std::vector<WarmupAnswer>& warmup_answers();

// The pinned answer the run gives on this processor (AVX: by its FMA bit).
std::optional<WarmupAnswer> warmup_answer(Workload w, bool fma);

// What the library's run gives on the calling thread with its flag set.
uint32_t library_warmup(Workload w);

// Whether this processor has FMA (CPUID leaf 1, ECX bit 12, as the library
// decides), from the features platform/ read once.
bool processor_has_fma();

// The warm-up checks of the supported vector runs, judged against the pins.
std::vector<Check> warmup_checks(const std::vector<Workload>& supported);

} // namespace kxstress
