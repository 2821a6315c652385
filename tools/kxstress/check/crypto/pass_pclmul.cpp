#include "check/baseline.h"

// The clmul check's pass: PCLMULQDQ in its four operand selections.
// Compiled with PCLMUL (and the SSE2 beneath it), which the gate tests.
//
// The pass (pass_clmul.h) on one stream to a register.
#include <wmmintrin.h>

#include "check/crypto/pass_clmul.h"

namespace kxstress::check {
namespace {

struct Pclmul : Lanes128 {
  template <int kImm> static R clmul(R a, R b) { return _mm_clmulepi64_si128(a, b, kImm); }
};

} // namespace

void clmul_pass(BlockPass& p) { run_clmul<Pclmul>(p); }

} // namespace kxstress::check
