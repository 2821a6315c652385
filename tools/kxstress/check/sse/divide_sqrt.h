// The divide-sqrt check's starting state and shape (tests, model, bench).
#pragma once
#include <cstdint>

#include "check/check.h"

namespace kxstress::check {

struct DivideSqrtStart {
  uint32_t u[4], v[4]; // the float operands' generators, never zero
  uint64_t p[2], q[2]; // the double operands' generators, never zero
  uint64_t d[4][2];    // digest slots
};

struct DivideSqrtPass {
  const DivideSqrtStart* start;
  uint64_t steps_per_checkpoint;
  const Fault* fault;
  uint64_t checkpoints[kCheckpoints];
};

constexpr uint64_t kDivideSqrtStepResults = 8;
constexpr uint64_t kDivideSqrtSteps = 20000;
constexpr unsigned kDivideSqrtSeeds = 16;

void divide_sqrt_pass(DivideSqrtPass& p);
uint64_t divide_sqrt_seed(unsigned seed);
void make_divide_sqrt_start(uint64_t seed, DivideSqrtStart& s);

} // namespace kxstress::check
