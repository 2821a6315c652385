// The clmul-vpclmul check's pass: VPCLMULQDQ's 256-bit form, two 128-bit
// lanes to an instruction. Compiled with VPCLMULQDQ and AVX2, which the
// gate tests.
//
// The same pass as the clmul check's (pass_clmul.h), from the same start
// and with the same digest, so both pin the same references: streams 2q and
// 2q + 1 share one 256-bit register (2q in the low half). The results are,
// for each pair q in turn, the four 256-bit products, imm 0x00, 0x01, 0x10
// and 0x11 (numbered q * 4 + 0..3).
#include <immintrin.h>

#include "check/crypto/pass_clmul.h"

namespace kxstress::check {
namespace {

struct Vpclmul256 : Lanes256 {
  template <int kImm> static R clmul(R a, R b) { return _mm256_clmulepi64_epi128(a, b, kImm); }
};

} // namespace

void clmul_vpclmul_pass(BlockPass& p) { run_clmul<Vpclmul256>(p); }

} // namespace kxstress::check
