#include "check/baseline.h"

// The integer pass: 256-bit add/adc and sub/sbb chains, 64x64->128 mul and
// imul, two-operand imul, div and idiv at 8, 16, 32 and 64 bits (the 64-bit
// ones 128/64), and shl, shr, sar, rol, ror, rcl and rcr. Every result and
// the flags each operation defines are folded in. Each operation is its own
// asm statement so the compiler cannot fold or reorder it; the carry of a
// chain is put back into CF with bt before the next adc or sbb. The file is
// built without a red zone: pushfq writes below the stack pointer.
#include "check/digest.h"
#include "check/scalar_pass.h"
#include "check/seam.h"

namespace kxstress::check {
namespace {

constexpr uint64_t kArith = 0x8D5; // OF SF ZF AF PF CF
constexpr uint64_t kCfOf = 0x801;
constexpr uint64_t kCf = 0x001;
constexpr uint64_t kOf = 0x800;
constexpr uint64_t kSzpc = 0x0C5; // SF ZF PF CF

#define KX_FLAGS "\n\tpushfq\n\tpopq %[f]"

inline uint64_t op_add(uint64_t x, uint64_t y, uint64_t& f) {
  asm("addq %[y], %[x]" KX_FLAGS : [x] "+r"(x), [f] "=r"(f) : [y] "r"(y) : "cc");
  return x;
}
inline uint64_t op_adc(uint64_t x, uint64_t y, uint64_t c, uint64_t& f) {
  asm("btq $0, %[c]\n\tadcq %[y], %[x]" KX_FLAGS : [x] "+r"(x), [f] "=r"(f) : [y] "r"(y), [c] "r"(c) : "cc");
  return x;
}
inline uint64_t op_sub(uint64_t x, uint64_t y, uint64_t& f) {
  asm("subq %[y], %[x]" KX_FLAGS : [x] "+r"(x), [f] "=r"(f) : [y] "r"(y) : "cc");
  return x;
}
inline uint64_t op_sbb(uint64_t x, uint64_t y, uint64_t c, uint64_t& f) {
  asm("btq $0, %[c]\n\tsbbq %[y], %[x]" KX_FLAGS : [x] "+r"(x), [f] "=r"(f) : [y] "r"(y), [c] "r"(c) : "cc");
  return x;
}
inline void op_mul(uint64_t x, uint64_t y, uint64_t& lo, uint64_t& hi, uint64_t& f) {
  lo = x;
  asm("mulq %[y]" KX_FLAGS : "+a"(lo), "=d"(hi), [f] "=r"(f) : [y] "r"(y) : "cc");
}
inline void op_imul1(uint64_t x, uint64_t y, uint64_t& lo, uint64_t& hi, uint64_t& f) {
  lo = x;
  asm("imulq %[y]" KX_FLAGS : "+a"(lo), "=d"(hi), [f] "=r"(f) : [y] "r"(y) : "cc");
}
inline uint64_t op_imul2(uint64_t x, uint64_t y, uint64_t& f) {
  asm("imulq %[y], %[x]" KX_FLAGS : [x] "+r"(x), [f] "=r"(f) : [y] "r"(y) : "cc");
  return x;
}

// Divisions: (hi:lo) / d, quotient into q, remainder into r.
inline void op_div8(uint16_t ax, uint8_t d, uint64_t& q, uint64_t& r) {
  asm("divb %[d]" : "+a"(ax) : [d] "r"(d) : "cc");
  q = ax & 0xFF;
  r = ax >> 8;
}
inline void op_idiv8(uint16_t ax, uint8_t d, uint64_t& q, uint64_t& r) {
  asm("idivb %[d]" : "+a"(ax) : [d] "r"(d) : "cc");
  q = ax & 0xFF;
  r = ax >> 8;
}
// At 16, 32 and 64 bits the dividend is dx:ax, edx:eax or rdx:rax; the
// divisor's register gives the width (divw/divl/divq, idivw/idivl/idivq).
template <bool kSigned, class T> inline void op_div(T hi, T lo, T d, uint64_t& q, uint64_t& r) {
  if constexpr (kSigned)
    asm("idiv %[d]" : "+a"(lo), "+d"(hi) : [d] "r"(d) : "cc");
  else
    asm("div %[d]" : "+a"(lo), "+d"(hi) : [d] "r"(d) : "cc");
  q = lo;
  r = hi;
}

#define KX_SHIFT(name, insn)                                                                                           \
  inline uint64_t name(uint64_t x, uint8_t n, uint64_t& f) {                                                           \
    asm(insn " %%cl, %[x]" KX_FLAGS : [x] "+r"(x), [f] "=r"(f) : "c"(n) : "cc");                                       \
    return x;                                                                                                          \
  }
KX_SHIFT(op_shl, "shlq")
KX_SHIFT(op_shr, "shrq")
KX_SHIFT(op_sar, "sarq")
KX_SHIFT(op_rol, "rolq")
KX_SHIFT(op_ror, "rorq")
#undef KX_SHIFT
inline uint64_t op_rcl(uint64_t x, uint8_t n, uint64_t c, uint64_t& f) {
  asm("btq $0, %[c]\n\trclq %%cl, %[x]" KX_FLAGS : [x] "+r"(x), [f] "=r"(f) : "c"(n), [c] "r"(c) : "cc");
  return x;
}
inline uint64_t op_rcr(uint64_t x, uint8_t n, uint64_t c, uint64_t& f) {
  asm("btq $0, %[c]\n\trcrq %%cl, %[x]" KX_FLAGS : [x] "+r"(x), [f] "=r"(f) : "c"(n), [c] "r"(c) : "cc");
  return x;
}
#undef KX_FLAGS

// Highest set bit of a nonzero word.
inline unsigned top_bit(uint64_t v) { return 63u - static_cast<unsigned>(__builtin_clzll(v)); }

// Operands of an unsigned division of width w that cannot overflow: a
// nonzero divisor and a high half below it.
struct UDiv {
  uint64_t hi, lo, d;
};
inline UDiv udiv_operands(unsigned w, uint64_t a, uint64_t b, uint64_t c) {
  const uint64_t mask = w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
  uint64_t d = a & mask;
  if (d == 0) d = 1;
  const unsigned p = top_bit(d); // d >= 2^p, so anything below 2^p fits
  const uint64_t hi = p == 0 ? 0 : (b & mask) >> (w - p);
  return {hi, c & mask, d};
}

// Operands of a signed division of width w: the dividend q * d + r with
// |q| < 2^(w-2) and |r| < |d|, so the quotient fits; d is neither 0 nor -1.
struct SDiv {
  uint64_t hi, lo, d; // two's complement, w bits each
};
inline int64_t sext(uint64_t v, unsigned w) {
  return w == 64 ? static_cast<int64_t>(v) : static_cast<int64_t>(v << (64 - w)) >> (64 - w);
}
inline SDiv sdiv_operands(unsigned w, uint64_t a, uint64_t b, uint64_t c) {
  const uint64_t mask = w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
  int64_t d = sext(a, w);
  if (d == 0 || d == -1) d = 3;
  const uint64_t mag = d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  const unsigned p = top_bit(mag);
  const int64_t q = sext(b, w) >> 2;
  int64_t r = p == 0 ? 0 : static_cast<int64_t>((c & mask) >> (w - p + 1));
  if (c & 1) r = -r;
  const __int128 n = static_cast<__int128>(q) * d + r;
  const unsigned __int128 u = static_cast<unsigned __int128>(n);
  if (w == 64) return {static_cast<uint64_t>(u >> 64), static_cast<uint64_t>(u), static_cast<uint64_t>(d)};
  return {static_cast<uint64_t>(u >> w) & mask, static_cast<uint64_t>(u) & mask, static_cast<uint64_t>(d) & mask};
}

inline uint8_t count_of(uint64_t v) { return (v & 3) == 0 ? 1 : static_cast<uint8_t>(1 + (v >> 8) % 63); }
inline uint64_t shift_mask(uint8_t n, uint64_t base) { return n == 1 ? base | kOf : base; }

template <bool kInject> struct Sink {
  uint64_t d[8];
  uint64_t n = 0;
  uint64_t bad = ~uint64_t{0}, flip = 0;
  // Sticky carry: armed at carry-in number `stuck`; sets the first clear one from there.
  uint64_t carries = 0, stuck = ~uint64_t{0};
  bool stuck_armed = false;

  inline void put(uint64_t v) {
    if constexpr (kInject)
      if (n == bad) v ^= flip;
    uint64_t& lane = d[n & 7];
    lane = (lane ^ v) * 0xD1B54A32D192ED03ull;
    ++n;
  }
  inline uint64_t carry(uint64_t c) {
    if constexpr (kInject) {
      if (carries++ == stuck) stuck_armed = true;
      if (stuck_armed && c == 0) {
        stuck_armed = false;
        return 1;
      }
    }
    return c;
  }
};

template <bool kInject> void integer_body(ScalarPass& p) {
  Sink<kInject> s;
  for (unsigned k = 0; k < 8; ++k) s.d[k] = 0x13198A2E03707344ull + k;
  if constexpr (kInject) {
    if (p.fault->signature == Signature::StickyCarry) {
      s.stuck = p.fault->op % (kCheckpoints * p.steps * kIntegerStepCarries);
    } else if (p.fault->signature == Signature::Flip) {
      s.bad = p.fault->op;
      s.flip = uint64_t{1} << (p.fault->bit % 64);
    }
  }
  uint64_t state = p.seed;
  auto next = [&] { return mix64(state += 0x9E3779B97F4A7C15ull); };
  uint64_t x, y, z; // operands, drawn in this order (never inside one call's arguments)
  auto draw2 = [&] { x = next(), y = next(); };
  auto draw3 = [&] { x = next(), y = next(), z = next(); };
  for (unsigned cp = 0; cp < kCheckpoints; ++cp) {
    for (uint64_t step = 0; step < p.steps; ++step) {
      uint64_t f, c;
      // 256-bit x + y, then 256-bit x - y, limb by limb through the carry.
      uint64_t v = (draw2(), op_add(x, y, f));
      s.put(v), s.put(f & kArith), c = f & 1;
      for (int l = 0; l < 3; ++l) {
        v = (draw2(), op_adc(x, y, s.carry(c), f));
        s.put(v), s.put(f & kArith), c = f & 1;
      }
      v = (draw2(), op_sub(x, y, f));
      s.put(v), s.put(f & kArith), c = f & 1;
      for (int l = 0; l < 3; ++l) {
        v = (draw2(), op_sbb(x, y, s.carry(c), f));
        s.put(v), s.put(f & kArith), c = f & 1;
      }
      // Full products and the truncated signed one.
      uint64_t lo, hi;
      draw2();
      op_mul(x, y, lo, hi, f);
      s.put(lo), s.put(hi), s.put(f & kCfOf);
      draw2();
      op_imul1(x, y, lo, hi, f);
      s.put(lo), s.put(hi), s.put(f & kCfOf);
      v = (draw2(), op_imul2(x, y, f));
      s.put(v), s.put(f & kCfOf);
      // Divisions, unsigned then signed, at each width.
      uint64_t q, r;
      {
        draw3();
        const uint64_t a = x, b = y, e = z;
        const UDiv u = udiv_operands(8, a, b, e);
        op_div8(static_cast<uint16_t>(u.hi << 8 | u.lo), static_cast<uint8_t>(u.d), q, r);
        s.put(q), s.put(r);
        const SDiv i = sdiv_operands(8, a >> 8, b >> 8, e >> 8);
        op_idiv8(static_cast<uint16_t>(i.hi << 8 | i.lo), static_cast<uint8_t>(i.d), q, r);
        s.put(q), s.put(r);
      }
      // Below 64 bits one draw serves both, the signed division taking the
      // words' upper bits; at 64 each draws its own.
      auto divide = [&](auto width) {
        using T = decltype(width);
        constexpr unsigned w = 8 * sizeof(T);
        draw3();
        const uint64_t a = x, b = y, e = z;
        const UDiv u = udiv_operands(w, a, b, e);
        op_div<false>(static_cast<T>(u.hi), static_cast<T>(u.lo), static_cast<T>(u.d), q, r);
        s.put(q), s.put(r);
        const SDiv i = sdiv_operands(w, a >> w, b >> w, e >> w);
        op_div<true>(static_cast<T>(i.hi), static_cast<T>(i.lo), static_cast<T>(i.d), q, r);
        s.put(q), s.put(r);
      };
      divide(uint16_t{});
      divide(uint32_t{});
      {
        const UDiv u = (draw3(), udiv_operands(64, x, y, z));
        op_div<false>(u.hi, u.lo, u.d, q, r);
        s.put(q), s.put(r);
        const SDiv i = (draw3(), sdiv_operands(64, x, y, z));
        op_div<true>(i.hi, i.lo, i.d, q, r);
        s.put(q), s.put(r);
      }
      // Shifts and rotates by 1 to 63 (by 1 a quarter of the time, where OF is defined).
      const uint64_t counts = next();
      uint8_t n = count_of(counts);
      v = op_shl(next(), n, f);
      s.put(v), s.put(f & shift_mask(n, kSzpc));
      n = count_of(counts >> 2);
      v = op_shr(next(), n, f);
      s.put(v), s.put(f & shift_mask(n, kSzpc));
      n = count_of(counts >> 4);
      v = op_sar(next(), n, f);
      s.put(v), s.put(f & shift_mask(n, kSzpc));
      n = count_of(counts >> 6);
      v = op_rol(next(), n, f);
      s.put(v), s.put(f & shift_mask(n, kCf));
      n = count_of(counts >> 16);
      v = op_ror(next(), n, f);
      s.put(v), s.put(f & shift_mask(n, kCf));
      n = count_of(counts >> 18);
      v = op_rcl(next(), n, s.carry(counts >> 30 & 1), f);
      s.put(v), s.put(f & shift_mask(n, kCf));
      n = count_of(counts >> 20);
      v = op_rcr(next(), n, s.carry(counts >> 31 & 1), f);
      s.put(v), s.put(f & shift_mask(n, kCf));
      // An adc whose carry-in is clear by construction closes the step, so a
      // carry that sticks always meets one that was due to clear.
      v = (draw2(), op_adc(x, y, s.carry(0), f));
      s.put(v), s.put(f & kArith);
    }
    p.checkpoints[cp] = reduce(s.d, 8);
  }
}

} // namespace

void integer_pass(ScalarPass& p) { with_seam<integer_body<false>, integer_body<true>>(p); }

} // namespace kxstress::check
