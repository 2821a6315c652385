// What kinds.cpp hands to one fp32-vector or memory pass and gets back: the
// starting state (made once, in baseline code, from the workload's seed),
// the length and the fault to inject. Each set's file defines one plain
// function below; nothing else of it is visible.
#pragma once
#include <cstdint>

#include "check/check.h"

namespace kxstress::check {

// Up to 16 float lanes; a pass of W lanes uses the first W of each row.
struct VectorStart {
  uint32_t x[4][16]; // accumulators, in [1, 2)
  uint32_t a[4][16]; // multipliers, in [0.5, 0.75)
  uint32_t b[4][16]; // addends, in [0.25, 0.5)
  uint32_t u[16];    // 32-bit integer lanes, never zero
  uint64_t q[8];     // 64-bit integer lanes
  uint64_t d[4][8];  // digest slots, 64-bit lanes
};

struct VectorPass {
  const VectorStart* start;
  uint64_t steps_per_checkpoint;
  const Fault* fault; // null: none (always null in what ships)
  uint64_t checkpoints[kCheckpoints];
};

// Results one step of a vector pass folds in.
constexpr uint64_t kStepResultsFused = 22; // two rounds of eight fused multiply-adds, six integer and lane results
constexpr uint64_t kStepResultsPlain = 38; // two rounds of eight multiplies and eight adds, the same six

void sse2_pass(VectorPass& p);
void avx_pass(VectorPass& p);
void avx_fma_pass(VectorPass& p);
void avx2_pass(VectorPass& p);
void avx512_pass(VectorPass& p);
void avx512_portable_pass(VectorPass& p); // tests only: the same pass over SIMDe

struct MemoryPass {
  uint64_t* words;
  uint64_t count; // words, a multiple of 8 * 4 (whole lines, whole quarters)
  uint64_t seed;
  const Fault* fault;
  uint64_t checkpoints[kCheckpoints];
  uint64_t mismatches;
  std::vector<MemoryMismatch>* first; // filled up to kKeptMismatches
};

constexpr unsigned kMemoryRounds = 8; // sweeps after the fill that read every word (the last only reads)
constexpr unsigned kKeptMismatches = 16;

void memory_pass(MemoryPass& p);

// The physical address behind `va`, or 0 when the kernel does not say (it
// gives frame numbers to root only).
uint64_t physical_address(uint64_t va);

// A pass of the memory check over chunks of the pool (check.h), into `r`:
// its checkpoints the OR of the chunks', its mismatches theirs, its
// memory_verified their bytes. False: no memory for this thread's buffer.
bool shared_memory_pass(uint64_t seed, const Fault* fault, Result& r);

// One half sweep of the memory pass, for a sweep in vector lanes: verifies
// the words of sweep order [lo, hi) against pattern `was` and, unless `was`
// is the last (7), rewrites them with pattern was + 1; sweeps of even `was`
// go up, odd ones down, a line (8 words) at a time. The random patterns come
// from the two tables of kMemoryTable words. A line that differs is handed
// to bad_line with its first word's place in sweep order and the 8 words
// read, in memory order. Returns the OR of every difference.
constexpr uint64_t kMemoryTable = 512;
struct MemorySweep {
  uint64_t* words; // 32-byte aligned
  uint64_t count, seed;
  const uint64_t *fill, *other;
  unsigned was;
  uint64_t lo, hi;
  void (*bad_line)(void* context, uint64_t k, const uint64_t* seen);
  void* context;
};
// was == kMemoryFill: the fill instead, pattern 0 into every word (lo and hi
// unused, nothing read, 0 returned).
constexpr unsigned kMemoryFill = 8;
uint64_t memory_sweep_avx2(const MemorySweep& s); // behind the AVX2 gate

} // namespace kxstress::check
