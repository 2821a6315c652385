// bits-bmi2: bzhi (ZF, SF, CF; OF cleared) with indexes past the operand's
// end, pdep and pext (64 and 32 bits), shlx, sarx and shrx by counts that
// wrap, and rorx by fixed immediates. Built with -mbmi2 and without a red
// zone (pushfq).
#include "check/bits/pass.h"

namespace kxstress::check {
namespace {

inline uint64_t bzhi(uint64_t src, uint64_t index, uint64_t& f) {
  uint64_t r;
  asm("bzhiq %[i], %[s], %[r]\n\tpushfq\n\tpopq %[f]"
      : [r] "=&r"(r), [f] "=r"(f)
      : [s] "r"(src), [i] "r"(index)
      : "cc");
  return r;
}
#define KX_BMI2_OP(fn, insn, type)                                                                                     \
  inline type fn(type a, type b) {                                                                                     \
    type r;                                                                                                            \
    asm(insn " %[b], %[a], %[r]" : [r] "=r"(r) : [a] "r"(a), [b] "r"(b));                                              \
    return r;                                                                                                          \
  }
KX_BMI2_OP(pdep64, "pdepq", uint64_t) // deposit a's low bits where b has ones
KX_BMI2_OP(pext64, "pextq", uint64_t) // gather a's bits where b has ones
KX_BMI2_OP(pdep32, "pdepl", uint32_t)
KX_BMI2_OP(pext32, "pextl", uint32_t)
KX_BMI2_OP(shlx, "shlxq", uint64_t) // a << (b mod 64); the count register comes first in AT&T order
KX_BMI2_OP(sarx, "sarxq", uint64_t)
KX_BMI2_OP(shrx, "shrxq", uint64_t)
#undef KX_BMI2_OP
template <int kBy> inline uint64_t rorx64(uint64_t a) {
  uint64_t r;
  asm("rorxq %[n], %[a], %[r]" : [r] "=r"(r) : [a] "r"(a), [n] "i"(kBy));
  return r;
}
inline uint32_t rorx32(uint32_t a) {
  uint32_t r;
  asm("rorxl $7, %[a], %[r]" : [r] "=r"(r) : [a] "r"(a));
  return r;
}

template <class S> inline void step(S& s) {
  const BitOperands o = s.operands();
  uint64_t f;
  for (unsigned k = 0; k < 4; ++k)
    s.put(bzhi(o.x[k], (o.r[2] >> (8 * k)) & 0xFF, f)), s.put(f & (kFlagZf | kFlagSf | kFlagCf | kFlagOf));
  for (unsigned k = 0; k < 4; ++k) s.put(pdep64(o.x[k], o.x[(k + 1) % 4]));
  for (unsigned k = 0; k < 4; ++k) s.put(pext64(o.x[k], o.x[(k + 2) % 4]));
  s.put(pdep32(static_cast<uint32_t>(o.x[0]), static_cast<uint32_t>(o.x[1])));
  s.put(pext32(static_cast<uint32_t>(o.x[0]), static_cast<uint32_t>(o.x[1] >> 32)));
  for (unsigned k = 0; k < 4; ++k) {
    const uint64_t n = o.r[0] >> (6 * k); // the instruction takes it mod 64
    s.put(shlx(o.x[k], n)), s.put(sarx(o.x[k], n)), s.put(shrx(o.x[k], n));
  }
  s.put(rorx64<1>(o.x[0])), s.put(rorx64<13>(o.x[1])), s.put(rorx64<32>(o.x[2])), s.put(rorx64<63>(o.x[3]));
  s.put(rorx32(static_cast<uint32_t>(o.x[0])));
}

} // namespace

void bits_bmi2_pass(ScalarPass& p) {
  bits_pass<0xB112000000000000ull>(p, [](auto& s) { step(s); });
}

} // namespace kxstress::check
