// The fp-flags check's starting state and shape (tests, model, bench).
#pragma once
#include <cstdint>

#include "check/check.h"

namespace kxstress::check {

struct FpFlagsStart {
  uint64_t s;       // the operand generator
  uint64_t d[4][2]; // digest slots
};

struct FpFlagsPass {
  const FpFlagsStart* start;
  uint64_t steps_per_checkpoint;
  const Fault* fault;
  uint64_t checkpoints[kCheckpoints];
};

constexpr uint64_t kFpFlagsStepResults = 62; // 13 single, 13 double, 9 x 2 packed single, 9 x 2 packed double
constexpr uint64_t kFpFlagsSteps = 1500;
constexpr unsigned kFpFlagsSeeds = 16;

void fp_flags_pass(FpFlagsPass& p);
uint64_t fp_flags_seed(unsigned seed);
void make_fp_flags_start(uint64_t seed, FpFlagsStart& s);

} // namespace kxstress::check
