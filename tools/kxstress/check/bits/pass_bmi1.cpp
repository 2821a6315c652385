// bits-bmi1: tzcnt (64 and 32 bits, CF and ZF), andn (SF, ZF; CF and OF
// cleared) and bextr (ZF; CF and OF cleared) with starts and lengths past
// the operand's end. Built with -mbmi and without a red zone (pushfq).
#include "check/bits/pass.h"

namespace kxstress::check {
namespace {

KX_BIT_OP(tzcnt64, "tzcntq", uint64_t)
KX_BIT_OP(tzcnt32, "tzcntl", uint32_t)

inline uint64_t andn(uint64_t a, uint64_t b, uint64_t& f) { // ~a & b
  uint64_t r;
  asm("andnq %[b], %[a], %[r]\n\tpushfq\n\tpopq %[f]" : [r] "=&r"(r), [f] "=r"(f) : [a] "r"(a), [b] "r"(b) : "cc");
  return r;
}
inline uint64_t bextr(uint64_t src, uint64_t control, uint64_t& f) {
  uint64_t r;
  asm("bextrq %[c], %[s], %[r]\n\tpushfq\n\tpopq %[f]"
      : [r] "=&r"(r), [f] "=r"(f)
      : [s] "r"(src), [c] "r"(control)
      : "cc");
  return r;
}

template <class S> inline void step(S& s) {
  const BitOperands o = s.operands();
  uint64_t f;
  for (unsigned k = 0; k < 4; ++k) s.put(tzcnt64(o.x[k], f)), s.put(f & (kFlagCf | kFlagZf));
  s.put(tzcnt32(static_cast<uint32_t>(o.x[3] >> 32), f)), s.put(f & (kFlagCf | kFlagZf));
  for (unsigned k = 0; k < 4; ++k)
    s.put(andn(o.x[k], o.x[(k + 1) % 4], f)), s.put(f & (kFlagSf | kFlagZf | kFlagCf | kFlagOf));
  for (unsigned k = 0; k < 4; ++k) {
    const uint64_t control = ((o.r[0] >> (8 * k)) & 0x7F) | ((o.r[1] >> (8 * k)) & 0x7F) << 8;
    s.put(bextr(o.x[k], control, f)), s.put(f & (kFlagZf | kFlagCf | kFlagOf));
  }
}

} // namespace

void bits_bmi1_pass(ScalarPass& p) {
  bits_pass<0xB111000000000000ull>(p, [](auto& s) { step(s); });
}

} // namespace kxstress::check
