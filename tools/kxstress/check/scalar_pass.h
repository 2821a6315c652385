// The general-purpose-register checks (integer, bit manipulation, string)
// and what their passes share with check code: the pass's input and output,
// and the sizes of a step. Each instruction set's file defines one plain
// function below; nothing else of it is visible.
#pragma once
#include <cstdint>

#include "check/check.h"

namespace kxstress::check {

struct ScalarPass {
  uint64_t seed;      // the start is a function of it alone
  uint64_t steps;     // steps per checkpoint
  const Fault* fault; // null: none (always null in what ships)
  uint64_t checkpoints[kCheckpoints];
};

// Results one step folds in (the range of Fault::op is kCheckpoints *
// steps * this), and the carry-ins / checked copies a step has: a
// StickyCarry or RepMovsbShort fault's op counts those, modulo their number
// in the pass, so every op lands on one.
constexpr uint64_t kIntegerStepResults = 56;
constexpr uint64_t kIntegerStepCarries = 9; // 3 adc, 3 sbb, rcl, rcr, the closing adc
constexpr uint64_t kAdxStepResults = 20;
constexpr uint64_t kStringStepResults = 42;
constexpr uint64_t kStringStepCopies = 1; // the rep movsb between separate buffers
constexpr uint64_t kBsfBsrStepResults = 20, kPopcntStepResults = 14, kLzcntStepResults = 14, kBmi1StepResults = 26,
                   kBmi2StepResults = 35;

void integer_pass(ScalarPass& p);      // baseline x86-64
void integer_adx_pass(ScalarPass& p);  // ADX and BMI2 (adcx, adox, mulx)
void string_pass(ScalarPass& p);       // baseline x86-64
void bits_bsf_bsr_pass(ScalarPass& p); // baseline x86-64
void bits_popcnt_pass(ScalarPass& p);  // POPCNT
void bits_lzcnt_pass(ScalarPass& p);   // LZCNT
void bits_bmi1_pass(ScalarPass& p);    // BMI1 (tzcnt, andn, bextr)
void bits_bmi2_pass(ScalarPass& p);    // BMI2 (bzhi, pdep, pext, shlx, sarx, shrx, rorx)

} // namespace kxstress::check
