// bits-popcnt: popcnt on 64-, 32- and 16-bit operands, with every flag it
// defines (ZF for a zero source, the others cleared). Built with -mpopcnt
// and without a red zone (pushfq).
#include "check/bits/pass.h"

namespace kxstress::check {
namespace {

KX_BIT_OP(popcnt64, "popcntq", uint64_t)
KX_BIT_OP(popcnt32, "popcntl", uint32_t)
KX_BIT_OP(popcnt16, "popcntw", uint16_t)
constexpr uint64_t kFlags = kFlagCf | kFlagPf | kFlagAf | kFlagZf | kFlagSf | kFlagOf;

template <class S> inline void step(S& s) {
  const BitOperands o = s.operands();
  uint64_t f;
  for (unsigned k = 0; k < 4; ++k) s.put(popcnt64(o.x[k], f)), s.put(f & kFlags);
  s.put(popcnt32(static_cast<uint32_t>(o.x[1]), f)), s.put(f & kFlags);
  s.put(popcnt32(static_cast<uint32_t>(o.x[3] >> 32), f)), s.put(f & kFlags);
  s.put(popcnt16(static_cast<uint16_t>(o.x[2]), f)), s.put(f & kFlags);
}

} // namespace

void bits_popcnt_pass(ScalarPass& p) {
  bits_pass<0x90C0000000000000ull>(p, [](auto& s) { step(s); });
}

} // namespace kxstress::check
