// What the x87 checks' passes (x87/check.cpp) start from, and their shape (for the tests, the
// model and the bench).
#pragma once
#include <cstdint>

#include "check/check.h"

namespace kxstress::check {

// An 80-bit x87 value as it sits in memory: 64-bit mantissa (explicit
// integer bit), then sign and 15-bit exponent.
struct Ext {
  uint64_t mant;
  uint16_t sexp;
};

// The three precision-control chains: 24, 53 and 64 bits.
struct X87Start {
  Ext x[3], a[3], b[3], c[3]; // accumulators in [1, 2), multipliers and addends in [1, 2), divisors in [1, 1.5)
  uint64_t d[4];              // digest slots
};

struct X87Pass {
  const X87Start* start;
  uint64_t steps_per_checkpoint;
  const Fault* fault;
  uint64_t checkpoints[kCheckpoints];
};

// Results one step folds in: per chain fadd, fmul, fdiv, fsqrt, each with
// the environment after it (24); then fistp, fisttp, fprem, fprem1 each with
// the environment after it (8).
constexpr uint64_t kX87StepResults = 32;
constexpr uint64_t kX87Steps = 500;
constexpr unsigned kX87Seeds = 16;
constexpr unsigned kX87ResultBits = 80; // an integer result takes bit % 64, an environment bit % 48

void x87_pass(X87Pass& p);
uint64_t x87_seed(unsigned seed);
void make_x87_start(uint64_t seed, X87Start& s);

// The transcendental pass: f2xm1, fyl2x, fsin, fcos and fptan on inputs
// drawn from an integer sequence, each result and the environment after it.
struct X87TransPass {
  uint64_t seed;
  uint64_t steps_per_checkpoint;
  const Fault* fault;
  uint64_t checkpoints[kCheckpoints];
};
constexpr uint64_t kX87TransStepResults = 11; // five results (fptan: two) and five environments
constexpr uint64_t kX87TransSteps = 1000;
void x87_transcendental_pass(X87TransPass& p);
uint64_t x87_transcendental_seed(unsigned seed);

// The input of step `step` of the transcendental pass, for the tests: the
// integer sequence's 64-bit word.
uint64_t x87_transcendental_word(uint64_t seed, uint64_t step);

} // namespace kxstress::check
