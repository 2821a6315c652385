#include "check/baseline.h"

// bits-bsf-bsr: bsf and bsr on 64- and 32-bit operands, with ZF. Where the
// source is zero the destination is undefined (AMD leaves it, Intel says
// nothing): then only ZF is folded in. Built without a red zone (pushfq).
#include "check/bits/pass.h"

namespace kxstress::check {
namespace {

KX_BIT_OP(bsf64, "bsfq", uint64_t)
KX_BIT_OP(bsr64, "bsrq", uint64_t)
KX_BIT_OP(bsf32, "bsfl", uint32_t)
KX_BIT_OP(bsr32, "bsrl", uint32_t)

template <class S> inline void step(S& s) {
  const BitOperands o = s.operands();
  uint64_t f;
  for (unsigned k = 0; k < 4; ++k) {
    uint64_t v = bsf64(o.x[k], f);
    s.put(o.x[k] == 0 ? 0 : v), s.put(f & kFlagZf);
    v = bsr64(o.x[k], f);
    s.put(o.x[k] == 0 ? 0 : v), s.put(f & kFlagZf);
  }
  const uint32_t lo2 = static_cast<uint32_t>(o.x[2]), lo3 = static_cast<uint32_t>(o.x[3] >> 32);
  uint64_t v = bsf32(lo2, f);
  s.put(lo2 == 0 ? 0 : v), s.put(f & kFlagZf);
  v = bsr32(lo3, f);
  s.put(lo3 == 0 ? 0 : v), s.put(f & kFlagZf);
}

} // namespace

void bits_bsf_bsr_pass(ScalarPass& p) {
  bits_pass<0xB5F0000000000000ull>(p, [](auto& s) { step(s); });
}

} // namespace kxstress::check
