// The clmul-vpclmul512 check's pass: VPCLMULQDQ's 512-bit form, four
// 128-bit lanes to an instruction. Compiled with AVX-512F and VPCLMULQDQ,
// which the gate tests.
//
// The same pass as the clmul check's (pass_clmul.h), from the same start and
// with the same digest, so all three forms pin the same references:
// stream s is 128-bit lane s of one 512-bit register. The results are the
// four 512-bit products, imm 0x00, 0x01, 0x10 and 0x11 (numbered 0..3).
//
// Built a second time with KXSTRESS_CHECK_PORTABLE over SIMDe, so the tests
// and the detection bench run it on processors without AVX-512.
#include "check/avx512_intrinsics.h"
#ifdef KXSTRESS_CHECK_PORTABLE
#  include <simde/x86/clmul.h>
#endif

#include "check/crypto/pass_clmul.h"

namespace kxstress::check {
namespace {

struct Vpclmul512 : Lanes512 {
  template <int kImm> static R clmul(R a, R b) { return _mm512_clmulepi64_epi128(a, b, kImm); }
};

} // namespace

void KXSTRESS_BLOCK512_PASS(clmul_vpclmul512)(BlockPass& p) { run_clmul<Vpclmul512>(p); }

} // namespace kxstress::check
