// What fp64/check.cpp hands to one instruction set's double-precision pass and
// gets back. Each set's file defines one plain function below.
#pragma once
#include <cstdint>

#include "check/check.h"

namespace kxstress::check {

// Up to 8 double lanes; a pass of W lanes uses the first W of each row.
struct Fp64Start {
  uint64_t hi[12][8];         // each group's word in [2, 4)
  uint64_t lo[12][8];         // each group's word in [0.125, 2)
  uint64_t mul[4][8];         // multipliers, in [0.25, 0.5)
  uint64_t fmul[8];           // the fused multiplier, in [0.125, 0.25)
  uint64_t fadd[8];           // the fused addend, in [0.25, 0.5)
  uint64_t offset[4][8];      // offsets, in [-0.375, -0.25), multiples of 2^-52
  uint64_t add[4][8];         // addends, in [1.875, 2)
  uint64_t sh, sl;            // the scalar chain's words, in [2, 4) and [0.5, 2)
  uint64_t sm[2], sf, sc, sa; // its multipliers, fused multiplier and addend, addend (in [1.5, 2))
};

struct Fp64Pass {
  const Fp64Start* start;
  uint64_t steps_per_checkpoint;
  const Fault* fault; // null: none (always null in what ships)
  uint64_t checkpoints[kCheckpoints];
};

// Rounds per step and groups of words. Twelve groups outnumber the
// registers of the 16-register sets, but each group's round is a chain of
// four dependent operations, and fewer groups leave more pipes idle than
// the spilled words cost (measured: 8 and 10 groups are slower, 16 no
// faster).
constexpr unsigned kFp64Rounds = 4;
constexpr unsigned kFp64Groups = 12;

// Results of one group's round (four products, four offset sums, four
// sums), of one round (every group's and the rotation) and of one step
// (the rounds and the scalar chain's three), fused or not.
constexpr uint64_t kFp64GroupResults = 12;
constexpr uint64_t kFp64RoundResults = kFp64GroupResults * kFp64Groups + 1;
constexpr uint64_t kFp64StepResults = kFp64Rounds * kFp64RoundResults + 3;

// Of those, the double arithmetic results (multiply, add, fused
// multiply-add) lane by lane, vector and scalar; a fused one counts once.
constexpr uint64_t fp64_step_arithmetic(unsigned lanes) {
  return kFp64Rounds * kFp64GroupResults * kFp64Groups * uint64_t{lanes} + 3;
}

void fp64_sse2_pass(Fp64Pass& p);
void fp64_avx_pass(Fp64Pass& p);
void fp64_avx2_pass(Fp64Pass& p);
void fp64_avx512_pass(Fp64Pass& p);
void fp64_avx512_portable_pass(Fp64Pass& p); // tests and bench only: the same pass over SIMDe

} // namespace kxstress::check

namespace kxstress::check {

// Steps per checkpoint of a shipped pass, and the seeds.
constexpr uint64_t kFp64Steps = 4000;
constexpr unsigned kFp64Seeds = 16;

// The starting state's seed for seed number `seed` of the pass of `width`
// (2: SSE2, 4: AVX, 5: AVX2 with FMA, 8: AVX-512; AVX2 is 4 lanes wide,
// numbered apart from AVX so the two start differently).
uint64_t fp64_seed(unsigned width, unsigned seed);

// The starting state the passes start from (tests and bench).
void make_fp64_start_for_tests(uint64_t seed, Fp64Start& s);

} // namespace kxstress::check
