// bits-lzcnt: lzcnt on 64-, 32- and 16-bit operands, with CF (zero source)
// and ZF (zero result). Without LZCNT the same bytes run as bsr, hence the
// gate. Built with -mlzcnt and without a red zone (pushfq).
#include "check/bits/pass.h"

namespace kxstress::check {
namespace {

KX_BIT_OP(lzcnt64, "lzcntq", uint64_t)
KX_BIT_OP(lzcnt32, "lzcntl", uint32_t)
KX_BIT_OP(lzcnt16, "lzcntw", uint16_t)
constexpr uint64_t kFlags = kFlagCf | kFlagZf;

template <class S> inline void step(S& s) {
  const BitOperands o = s.operands();
  uint64_t f;
  for (unsigned k = 0; k < 4; ++k) s.put(lzcnt64(o.x[k], f)), s.put(f & kFlags);
  s.put(lzcnt32(static_cast<uint32_t>(o.x[2]), f)), s.put(f & kFlags);
  s.put(lzcnt32(static_cast<uint32_t>(o.x[3] >> 32), f)), s.put(f & kFlags);
  s.put(lzcnt16(static_cast<uint16_t>(o.x[2]), f)), s.put(f & kFlags);
}

} // namespace

void bits_lzcnt_pass(ScalarPass& p) {
  bits_pass<0x12C0000000000000ull>(p, [](auto& s) { step(s); });
}

} // namespace kxstress::check
