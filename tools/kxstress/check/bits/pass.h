// What the bit-manipulation passes share: the operands of a step and the
// digest. Each file including this has its own copy (internal linkage), so
// a file built with BMI2 shares no code with one built for plain x86-64.
#pragma once
#include <cstdint>

#include "check/digest.h"
#include "check/scalar_pass.h"

namespace kxstress::check {
namespace {

constexpr uint64_t kFlagCf = 0x001, kFlagPf = 0x004, kFlagAf = 0x010, kFlagZf = 0x040, kFlagSf = 0x080, kFlagOf = 0x800;

// Four operands a step, drawn as: a random word; a sparse one (the AND of
// three); that shifted right by 0-63 (leading zeros, sometimes zero); and a
// word with trailing zeros, zero one time in 16.
struct BitOperands {
  uint64_t r[3];
  uint64_t x[4];
};

template <bool kInject> struct BitSink {
  uint64_t d[8];
  uint64_t n = 0, bad = ~uint64_t{0}, flip = 0, state = 0;

  explicit BitSink(const ScalarPass& p, uint64_t start) : state(p.seed) {
    for (unsigned k = 0; k < 8; ++k) d[k] = start + k;
    if constexpr (kInject)
      if (p.fault->signature == Signature::Flip) bad = p.fault->op, flip = uint64_t{1} << (p.fault->bit % 64);
  }
  inline uint64_t next() { return mix64(state += 0x9E3779B97F4A7C15ull); }
  inline BitOperands operands() {
    BitOperands o;
    for (uint64_t& w : o.r) w = next();
    o.x[0] = o.r[0];
    o.x[1] = o.r[0] & o.r[1] & o.r[2];
    o.x[2] = o.x[1] >> (o.r[2] & 63);
    o.x[3] = (o.r[1] >> 60) == 0 ? 0 : o.r[1] << (o.r[2] >> 58);
    return o;
  }
  inline void put(uint64_t v) {
    if constexpr (kInject)
      if (n == bad) v ^= flip;
    uint64_t& lane = d[n & 7];
    lane = (lane ^ v) * 0xD1B54A32D192ED03ull;
    ++n;
  }
};

// Runs `step(sink)` steps times per checkpoint, shipped or with the seam.
template <uint64_t kStart, class Step> void bits_pass(ScalarPass& p, Step step) {
  auto body = [&](auto& s) {
    for (unsigned cp = 0; cp < kCheckpoints; ++cp) {
      for (uint64_t i = 0; i < p.steps; ++i) step(s);
      p.checkpoints[cp] = reduce(s.d, 8);
    }
  };
#ifdef KXSTRESS_INJECTION
  if (p.fault) {
    BitSink<true> s(p, kStart);
    body(s);
    return;
  }
#endif
  BitSink<false> s(p, kStart);
  body(s);
}

} // namespace
} // namespace kxstress::check

// One instruction on a register operand, its result and the flags after it.
#define KX_BIT_OP(fn, insn, type)                                                                                      \
  inline type fn(type x, uint64_t& f) {                                                                                \
    type r;                                                                                                            \
    asm(insn " %[x], %[r]\n\tpushfq\n\tpopq %[f]" : [r] "=&r"(r), [f] "=r"(f) : [x] "r"(x) : "cc");                    \
    return r;                                                                                                          \
  }
