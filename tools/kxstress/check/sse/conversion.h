// The conversion check's starting state and shape (tests, model, bench).
#pragma once
#include <cstdint>

#include "check/check.h"

namespace kxstress::check {

struct ConversionStart {
  uint32_t u[4], v[4]; // generators: the floats, the int32s
  uint64_t p[2], q[2]; // generators: the doubles, the int64s
  uint64_t d[4][2];    // digest slots
};

struct ConversionPass {
  const ConversionStart* start;
  uint64_t steps_per_checkpoint;
  const Fault* fault;
  uint64_t checkpoints[kCheckpoints];
};

constexpr uint64_t kConversionStepResults = 38; // 8 under each of the 4 rounding modes, 6 more
constexpr uint64_t kConversionSteps = 8000;
constexpr unsigned kConversionSeeds = 16;

void conversion_pass(ConversionPass& p);
uint64_t conversion_seed(unsigned seed);
void make_conversion_start(uint64_t seed, ConversionStart& s);

} // namespace kxstress::check
