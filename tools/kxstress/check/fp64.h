// What fp64.cpp hands to one instruction set's double-precision pass and
// gets back. Each set's file defines one plain function below.
#pragma once
#include <cstdint>

#include "check/check.h"

namespace kxstress::check {

// Up to 8 double lanes and up to 8 groups; a pass of W lanes and G groups
// uses the first W of each row, the first G groups.
struct Fp64Start {
  uint64_t hi[8][8];          // each group's word in [2, 4)
  uint64_t lo[8][8];          // each group's word in [0.5, 2)
  uint64_t mul[4][8];         // multipliers, in [0.25, 0.5)
  uint64_t fmul[8];           // the fused multiplier, in [0.125, 0.25)
  uint64_t fadd[8];           // the fused addend, in [0.25, 0.5)
  uint64_t add[4][8];         // addends, in [1.5, 2)
  uint64_t sh, sl;            // the scalar chain's words, in [2, 4) and [0.5, 2)
  uint64_t sm[2], sf, sc, sa; // its multipliers, fused multiplier and addend, addend
};

struct Fp64Pass {
  const Fp64Start* start;
  uint64_t steps_per_checkpoint;
  const Fault* fault; // null: none (always null in what ships)
  uint64_t checkpoints[kCheckpoints];
};

// Rounds per step; groups per width: eight where the set has 32 vector
// registers (AVX-512), seven where it has 16 (the most before the words
// spill; fewer leave the pipes waiting on the chains' latency).
constexpr unsigned kFp64Rounds = 4;
constexpr unsigned fp64_groups(unsigned lanes) { return lanes == 8 ? 8 : 7; }

// Results of one round (eight per group and the rotation) and of one step
// (the rounds and the scalar chain's three), fused or not.
constexpr uint64_t fp64_round_results(unsigned groups) { return 8 * uint64_t{groups} + 1; }
constexpr uint64_t fp64_step_results(unsigned groups) { return kFp64Rounds * fp64_round_results(groups) + 3; }

// Of those, the double arithmetic results (multiply, add, fused
// multiply-add) lane by lane, vector and scalar; a fused one counts once.
constexpr uint64_t fp64_step_arithmetic(unsigned lanes) {
  return kFp64Rounds * 8 * uint64_t{fp64_groups(lanes)} * lanes + 3;
}

void fp64_sse2_pass(Fp64Pass& p);
void fp64_avx_pass(Fp64Pass& p);
void fp64_avx2_pass(Fp64Pass& p);
void fp64_avx512_pass(Fp64Pass& p);
void fp64_avx512_portable_pass(Fp64Pass& p); // tests and bench only: the same pass over SIMDe

} // namespace kxstress::check

namespace kxstress::check {

// Steps per checkpoint of a shipped pass, and the seeds.
constexpr uint64_t kFp64Steps = 6000;
constexpr unsigned kFp64Seeds = 16;

// The starting state's seed for seed number `seed` of the pass of `width`
// (2: SSE2, 4: AVX, 5: AVX2 with FMA, 8: AVX-512; AVX2 is 4 lanes wide,
// numbered apart from AVX so the two start differently).
uint64_t fp64_seed(unsigned width, unsigned seed);

// The starting state the passes start from (tests and bench).
void make_fp64_start_for_tests(uint64_t seed, Fp64Start& s);

} // namespace kxstress::check
