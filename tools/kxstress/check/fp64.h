// What fp64.cpp hands to one instruction set's double-precision pass and
// gets back. Each set's file defines one plain function below.
#pragma once
#include <cstdint>

#include "check/check.h"

namespace kxstress::check {

// Up to 8 double lanes; a pass of W lanes uses the first W of each row.
struct Fp64Start {
  uint64_t x[2][8];   // accumulators, in [1, 2)
  uint64_t a[2][8];   // multipliers, in [0.5, 0.75)
  uint64_t b[2][8];   // addends, in [0.25, 0.5)
  uint64_t s, as, bs; // the scalar chain: accumulator, multiplier, addend
  uint64_t d[4][8];   // digest slots
  uint64_t ds;        // the scalar chain's digest
};

struct Fp64Pass {
  const Fp64Start* start;
  uint64_t steps_per_checkpoint;
  const Fault* fault; // null: none (always null in what ships)
  uint64_t checkpoints[kCheckpoints];
};

// Results one step folds in, fused or not.
constexpr uint64_t kFp64StepResults = 12;

// Of those, the double arithmetic results (multiply, add, fused
// multiply-add) lane by lane, vector and scalar; a fused one counts once.
constexpr uint64_t fp64_step_arithmetic(unsigned lanes, bool fused) {
  return fused ? 3 * uint64_t{lanes} + 3 : 4 * uint64_t{lanes} + 2;
}

void fp64_sse2_pass(Fp64Pass& p);
void fp64_avx_pass(Fp64Pass& p);
void fp64_avx2_pass(Fp64Pass& p);
void fp64_avx512_pass(Fp64Pass& p);
void fp64_avx512_portable_pass(Fp64Pass& p); // tests and bench only: the same pass over SIMDe

} // namespace kxstress::check

namespace kxstress::check {

// Steps per checkpoint of a shipped pass, and the seeds.
constexpr uint64_t kFp64Steps = 24000;
constexpr unsigned kFp64Seeds = 16;

// The starting state's seed for seed number `seed` of the pass of `width`
// (2: SSE2, 4: AVX, 5: AVX2 with FMA, 8: AVX-512; AVX2 is 4 lanes wide,
// numbered apart from AVX so the two start differently).
uint64_t fp64_seed(unsigned width, unsigned seed);

// The starting state the passes start from (tests and bench).
void make_fp64_start_for_tests(uint64_t seed, Fp64Start& s);

} // namespace kxstress::check
