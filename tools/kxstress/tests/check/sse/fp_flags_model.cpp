/*
 * Computes SSE results and exception flags with integers alone, then folds them into checkpoints.
 * An operation unpacks its operands into sign, significand and exponent, settles NaNs, infinities
 * and zeros first, and forms an exact or sticky-marked magnitude that pack rounds once into the
 * target format. The pass builds operands from a single generator, cycles through the four FTZ and
 * DAZ settings and runs fp_flags_op over its mnemonic tables. The order of draws, table entries
 * and folds is part of the result: changing it changes the checkpoints.
 */
#include "sse/fp_flags_model.h"

#include <cstring>

#include "model/pass_model.h"

namespace check_model {
namespace {

using u128 = unsigned __int128;

// A binary format: p significand bits (with the hidden one), e exponent bits.
struct Fmt {
  unsigned p, e;
};
constexpr Fmt kSingle{24, 8}, kDouble{53, 11};

constexpr unsigned IE = 1, DE = 2, ZE = 4, OE = 8, UE = 16, PE = 32;
// EFLAGS bits at their own positions; a comparison moves them up by 8 to sit above the MXCSR
// flags, so ZF is reported as 0x4000.
constexpr unsigned ZF = 1u << 6, PF = 1u << 2, CF = 1u << 0;

uint64_t frac_mask(Fmt f) { return (uint64_t{1} << (f.p - 1)) - 1; }
unsigned all_ones(Fmt f) { return (1u << f.e) - 1; }
int bias(Fmt f) { return static_cast<int>(all_ones(f) >> 1); }
uint64_t sign_bit(Fmt f) { return uint64_t{1} << (f.p - 1 + f.e); }
uint64_t quiet_bit(Fmt f) { return uint64_t{1} << (f.p - 2); }
uint64_t inf(Fmt f) { return uint64_t{all_ones(f)} << (f.p - 1); }
uint64_t indefinite(Fmt f) { return sign_bit(f) | inf(f) | quiet_bit(f); }
// For single this is 1 - 127 - 23 = -149, and for double -1074.
int quantum(Fmt f) { return 1 - bias(f) - static_cast<int>(f.p - 1); } // exponent of the smallest denormal

enum Class { Zero, Finite, Inf, QNaN, SNaN };
// A finite value is sig * 2^exp; `denormal` as encoded (before DAZ).
struct Val {
  Class c;
  bool neg, denormal;
  uint64_t sig;
  int exp;
  uint64_t bits;
};

// The raw encoding stays in bits even when DAZ makes the class Zero, and denormal stays set.
// as_read needs that pair to tell a flushed denormal from a true zero.
Val unpack(uint64_t bits, Fmt f, bool daz) {
  Val v{Zero, (bits & sign_bit(f)) != 0, false, 0, 0, bits};
  const uint64_t fr = bits & frac_mask(f);
  const unsigned be = static_cast<unsigned>(bits >> (f.p - 1)) & all_ones(f);
  if (be == all_ones(f)) {
    v.c = fr == 0 ? Inf : (fr & quiet_bit(f)) ? QNaN : SNaN;
  } else if (be == 0) {
    if (fr != 0) {
      v.denormal = true;
      if (!daz) v.c = Finite, v.sig = fr, v.exp = quantum(f);
    }
  } else {
    // Exponent field 1 shares the denormals' scale, hence the - 1. For 1.0f the field is 127,
    // giving sig 2^23 and exp -149 + 126 = -23.
    v.c = Finite, v.sig = fr | (uint64_t{1} << (f.p - 1)), v.exp = quantum(f) + static_cast<int>(be) - 1;
  }
  return v;
}
bool is_nan(const Val& v) { return v.c == QNaN || v.c == SNaN; }
// DE: a denormal source that DAZ did not turn into zero.
unsigned denormal(const Val& a, const Val& b) {
  return (a.c == Finite && a.denormal) || (b.c == Finite && b.denormal) ? DE : 0;
}

int width(u128 x) {
  const uint64_t hi = static_cast<uint64_t>(x >> 64), lo = static_cast<uint64_t>(x);
  // The builtin is undefined for zero, so both halves are tested before it is used.
  return hi ? 128 - __builtin_clzll(hi) : lo ? 64 - __builtin_clzll(lo) : 0;
}

// sig / 2^s rounded to nearest, ties to even (sig below 2^126); inexact set when bits are lost.
u128 shift_round(u128 sig, int s, bool& inexact) {
  // A shift of zero or less is an exact scaling up; the caller must know that the result fits.
  if (s <= 0) return sig << -s;
  // With sig below 2^126 the value is under one half here, so it rounds to zero. Returning early
  // also keeps the shifts below within the 128-bit type.
  if (s >= 127) {
    inexact = inexact || sig != 0;
    return 0;
  }
  const u128 q = sig >> s, rem = sig & ((u128{1} << s) - 1), half = u128{1} << (s - 1);
  if (rem) inexact = true;
  // With s = 1, sig 5 is a tie at 2.5 and stays at the even 2, while sig 7 is a tie at 3.5 and
  // goes up to 4.
  return rem > half || (rem == half && (q & 1)) ? q + 1 : q;
}

// The value sig * 2^exp (sig nonzero or the result is a zero) rounded to
// nearest into f, with the flags of SSE: tininess after rounding with an
// unbounded exponent; FTZ gives a signed zero and UE and PE for any tiny result.
uint64_t pack(Fmt f, bool neg, u128 sig, int exp, bool ftz, unsigned& flags) {
  const uint64_t sign = neg ? sign_bit(f) : 0;
  if (sig == 0) return sign;
  const int w = width(sig), p = static_cast<int>(f.p);
  bool inexact = false;
  u128 q;
  int e = exp;
  if (w > p) {
    q = shift_round(sig, w - p, inexact);
    e += w - p;
    // Rounding can carry out to 2^p: 25 one bits in single become 2^24, which is halved to 2^23
    // with the exponent raised. The dropped bit is zero, so nothing is lost.
    if (q >> p) q >>= 1, ++e;
  } else {
    q = sig << (p - w);
    e -= p - w;
  }
  // The biased exponent is taken after rounding to p bits, which is what makes the tininess test
  // below an after-rounding one. For 1.0f, e = -23 gives -23 + 127 + 23 = 127.
  const int be = e + bias(f) + p - 1;
  if (be >= static_cast<int>(all_ones(f))) {
    flags |= OE | PE;
    return sign | inf(f);
  }
  if (be >= 1) {
    if (inexact) flags |= PE;
    return sign | (static_cast<uint64_t>(be) << (p - 1)) | (static_cast<uint64_t>(q) & frac_mask(f));
  }
  if (ftz) {
    flags |= UE | PE;
    return sign;
  }
  bool lost = false;
  // Rounds again from the original sig, not from q, because rounding an already rounded value
  // could turn a near-tie into a tie. For 2^-150 from double, exp is -202, so the shift is 53 and
  // the remainder is exactly half: the result is the even 0.
  const u128 d = shift_round(sig, quantum(f) - exp, lost);
  if (lost) flags |= UE | PE;
  // If d rounds up to 2^(p-1), the same bits already encode the smallest normal, so no exponent
  // needs adding.
  return sign | static_cast<uint64_t>(d);
}

struct R {
  uint64_t bits;
  unsigned flags;
};

// The NaN rule of the SSE arithmetic: the first source's NaN if it is one,
// else the second's, made quiet; IE when either is signalling.
bool nan_of(const Val& a, const Val& b, Fmt f, R& r) {
  // Callers return as soon as this gives true, before they look for denormals, so a NaN beside a
  // denormal reports no DE.
  if (!is_nan(a) && !is_nan(b)) return false;
  r.flags = a.c == SNaN || b.c == SNaN ? IE : 0;
  r.bits = (is_nan(a) ? a.bits : b.bits) | quiet_bit(f);
  return true;
}

// Scales a denormal up to a full p-bit significand without changing its value. The loop would not
// end on sig 0, so callers must have dealt with zeros first.
void normalise(Val& v, Fmt f) {
  while (v.sig < (uint64_t{1} << (f.p - 1))) v.sig <<= 1, --v.exp;
}

R add(uint64_t x, uint64_t y, bool subtract, Fmt f, bool daz, bool ftz) {
  Val a = unpack(x, f, daz), b = unpack(y, f, daz);
  R r{0, 0};
  if (nan_of(a, b, f, r)) return r;
  // Subtraction is addition with the second sign turned. This also settles zeros: -0 - +0 becomes
  // -0 + -0, which is -0.
  if (subtract) b.neg = !b.neg;
  if (a.c == Inf || b.c == Inf) {
    if (a.c == Inf && b.c == Inf && a.neg != b.neg) return {indefinite(f), IE};
    return {((a.c == Inf ? a.neg : b.neg) ? sign_bit(f) : 0) | inf(f), denormal(a, b)};
  }
  r.flags = denormal(a, b);
  if (a.c == Zero && b.c == Zero) {
    r.bits = a.neg && b.neg ? sign_bit(f) : 0;
    return r;
  }
  // A zero comes out of unpack with exp 0. Left so, it would set top to 0 and shift a denormal
  // single at exp -149 down by 149 places, leaving a bare sticky bit.
  if (a.c == Zero) a.exp = b.exp;
  if (b.c == Zero) b.exp = a.exp;
  // 64 guard bits; the lower operand's lost bits jammed into its lowest bit.
  const int top = a.exp > b.exp ? a.exp : b.exp;
  // A 53-bit significand moved up by 64 stays below 2^117, so the sum of two still fits. The
  // jammed bit keeps a lost tail visible, so that pack does not take the result for exact or for a
  // tie.
  auto align = [&](const Val& v) {
    const u128 s = u128{v.sig} << 64;
    const int d = top - v.exp;
    if (d == 0) return s;
    if (d >= 127) return u128{s != 0};
    const u128 kept = s >> d;
    return kept | u128{(kept << d) != s};
  };
  const u128 sa = align(a), sb = align(b);
  bool neg;
  u128 mag;
  if (a.neg == b.neg) {
    neg = a.neg, mag = sa + sb;
  } else if (sa >= sb) {
    neg = a.neg, mag = sa - sb;
  } else {
    neg = b.neg, mag = sb - sa;
  }
  if (mag == 0) return r; // exact cancellation: +0 under round to nearest
  // The guard bits come back out of the exponent. For 1 + 1 in single the magnitude is 2^88 at
  // exponent -23 - 64 = -87, which is 2.
  r.bits = pack(f, neg, mag, top - 64, ftz, r.flags);
  return r;
}

R mul(uint64_t x, uint64_t y, Fmt f, bool daz, bool ftz) {
  const Val a = unpack(x, f, daz), b = unpack(y, f, daz);
  R r{0, 0};
  if (nan_of(a, b, f, r)) return r;
  const uint64_t sign = a.neg != b.neg ? sign_bit(f) : 0;
  if (a.c == Inf || b.c == Inf) {
    if (a.c == Zero || b.c == Zero) return {indefinite(f), IE};
    return {sign | inf(f), denormal(a, b)};
  }
  r.flags = denormal(a, b);
  if (a.c == Zero || b.c == Zero) {
    r.bits = sign;
    return r;
  }
  // The product of two 53-bit significands has at most 106 bits, so it is exact and pack does the
  // one rounding.
  r.bits = pack(f, sign != 0, u128{a.sig} * b.sig, a.exp + b.exp, ftz, r.flags);
  return r;
}

R div(uint64_t x, uint64_t y, Fmt f, bool daz, bool ftz) {
  Val a = unpack(x, f, daz), b = unpack(y, f, daz);
  R r{0, 0};
  if (nan_of(a, b, f, r)) return r;
  const uint64_t sign = a.neg != b.neg ? sign_bit(f) : 0;
  // The order of these tests matters: infinity over zero leaves here without ZE, and zero over
  // zero is invalid instead of a division by zero. A denormal over zero reports ZE without DE.
  if (a.c == Inf) return b.c == Inf ? R{indefinite(f), IE} : R{sign | inf(f), denormal(a, b)};
  if (b.c == Inf) return {sign, denormal(a, b)};
  if (b.c == Zero) return a.c == Zero ? R{indefinite(f), IE} : R{sign | inf(f), ZE};
  r.flags = denormal(a, b);
  if (a.c == Zero) {
    r.bits = sign;
    return r;
  }
  // With both significands at full width their ratio exceeds one half, so the quotient has at
  // least p + 3 bits. The sticky bit set from the remainder then lies below the rounding position.
  // The numerator needs at most 109 bits.
  normalise(a, f), normalise(b, f);
  const unsigned extra = f.p + 3;
  const u128 num = u128{a.sig} << extra;
  u128 q = num / b.sig;
  if (num % b.sig) q |= 1;
  r.bits = pack(f, sign != 0, q, a.exp - b.exp - static_cast<int>(extra), ftz, r.flags);
  return r;
}

R sqrt(uint64_t x, Fmt f, bool daz, bool ftz) {
  Val a = unpack(x, f, daz);
  if (is_nan(a)) return {x | quiet_bit(f), a.c == SNaN ? IE : 0u};
  // Zeros leave before the sign test, so -0, and a negative denormal under DAZ, give -0 and not
  // the invalid result.
  if (a.c == Zero) return {a.neg ? sign_bit(f) : 0, 0};
  if (a.neg) return {indefinite(f), IE};
  if (a.c == Inf) return {inf(f), 0};
  R r{0, denormal(a, a)};
  normalise(a, f);
  int k = static_cast<int>(f.p) + 7;
  // The exponent must be even to be halved. For 4.0f, sig is 2^23 and exp is -21; k = 31 gives
  // -52, n = 2^54 and a root of 2^27 at exponent -26, which is 2.
  if ((a.exp - k) % 2 != 0) ++k;
  u128 n = u128{a.sig} << k, root = 0, bit = u128{1} << 126;
  while (bit > n) bit >>= 2;
  // Finds the root one binary digit at a time by trial subtraction. It ends with the rounded-down
  // root and the remainder in n, and a nonzero remainder becomes the sticky bit.
  for (; bit; bit >>= 2) {
    if (n >= root + bit) {
      n -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
  }
  if (n) root |= 1;
  r.bits = pack(f, false, root, (a.exp - k) / 2, ftz, r.flags);
  return r;
}

// Order of two non-NaN values: -1, 0, 1 (zeros equal whatever their signs).
int order(const Val& a, const Val& b, Fmt f) {
  auto key = [&](const Val& v) -> __int128 {
    if (v.c == Zero) return 0;
    // Without the sign, encodings grow with magnitude right up to infinity, so they compare as
    // integers. Zeros are caught by class above, because a denormal flushed by DAZ still has
    // nonzero bits.
    const __int128 m = static_cast<__int128>(v.bits & ~sign_bit(f));
    return v.neg ? -m : m;
  };
  const __int128 ka = key(a), kb = key(b);
  return ka < kb ? -1 : ka > kb ? 1 : 0;
}

// What an operand reads as: DAZ turns a denormal into a zero of its sign.
uint64_t as_read(const Val& v, Fmt f) { return v.denormal && v.c == Zero ? (v.neg ? sign_bit(f) : 0) : v.bits; }

// minss/maxss: a NaN in either gives the second source as read (IE, never
// quieted); so do two zeros and equal values. DAZ's zero is what comes back.
R min_max(uint64_t x, uint64_t y, bool max, Fmt f, bool daz) {
  const Val a = unpack(x, f, daz), b = unpack(y, f, daz);
  if (is_nan(a) || is_nan(b)) return {as_read(b, f), IE};
  const int o = order(a, b, f);
  // Strict comparisons make ties fall to the second source.
  const bool first = max ? o > 0 : o < 0;
  return {first ? as_read(a, f) : as_read(b, f), denormal(a, b)};
}

// comiss/ucomiss: EFLAGS ZF PF CF (OF SF AF cleared); comiss signals on any NaN.
R compare_flags(uint64_t x, uint64_t y, bool signal_quiet, Fmt f, bool daz) {
  const Val a = unpack(x, f, daz), b = unpack(y, f, daz);
  // Unordered sets all three EFLAGS bits, 0x4500 after the shift, with IE added in the low byte
  // when it signals.
  if (is_nan(a) || is_nan(b)) return {0, (signal_quiet || a.c == SNaN || b.c == SNaN ? IE : 0) | (ZF | PF | CF) << 8};
  const int o = order(a, b, f);
  return {0, denormal(a, b) | (o == 0 ? ZF : o < 0 ? CF : 0) << 8};
}

// cmpltps (signals on any NaN) and cmpeqps (on a signalling one): a lane of ones or zeros.
R compare_mask(uint64_t x, uint64_t y, bool less, Fmt f, bool daz) {
  const Val a = unpack(x, f, daz), b = unpack(y, f, daz);
  // For double the shifted sign bit wraps to 0, and subtracting 1 gives 64 ones; for single it
  // gives 0xFFFFFFFF.
  const uint64_t ones = (sign_bit(f) << 1) - 1;
  if (is_nan(a) || is_nan(b)) return {0, less || a.c == SNaN || b.c == SNaN ? IE : 0u};
  const int o = order(a, b, f);
  return {(less ? o < 0 : o == 0) ? ones : 0, denormal(a, b)};
}

// To a signed integer of w bits, truncated or rounded to nearest: NaN,
// infinity or out of range give the integer indefinite and IE.
R to_int(uint64_t x, Fmt f, unsigned w, bool truncate, bool daz) {
  const Val a = unpack(x, f, daz);
  // A shift by 64 is undefined, so the full-width mask is written out separately.
  const uint64_t indef = uint64_t{1} << (w - 1), keep = w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
  if (is_nan(a) || a.c == Inf) return {indef, IE};
  // Integer conversions report no DE. A denormal under DAZ gives 0 without flags; otherwise it
  // goes on below and gives 0 with PE.
  if (a.c == Zero) return {0, 0};
  bool inexact = false;
  u128 mag;
  if (a.exp >= 0) {
    // A significand with a non-negative exponent is at least 2^23, so beyond 64 it is far out of
    // range. The limit also keeps the shift within 128 bits.
    if (a.exp > 64) return {indef, IE};
    mag = u128{a.sig} << a.exp;
  } else if (truncate) {
    const int s = -a.exp;
    mag = s >= 127 ? 0 : u128{a.sig} >> s;
    inexact = s >= 127 || (mag << s) != a.sig;
  } else {
    mag = shift_round(a.sig, -a.exp, inexact);
  }
  // Negative values reach one further: -2^31 fits in 32 bits and 2^31 does not. The test follows
  // rounding, so the double 2^31 - 0.5, rounded to nearest, becomes 2^31 and gives IE without PE.
  if (mag > (a.neg ? u128{indef} : u128{indef} - 1)) return {indef, IE};
  const uint64_t v = a.neg ? 0 - static_cast<uint64_t>(mag) : static_cast<uint64_t>(mag);
  return {v & keep, inexact ? PE : 0u};
}

// cvtss2sd and cvtsd2ss: a NaN keeps its sign and top payload bits, made quiet.
R convert(uint64_t x, Fmt from, Fmt to, bool daz, bool ftz) {
  const Val a = unpack(x, from, daz);
  const uint64_t sign = a.neg ? sign_bit(to) : 0;
  if (is_nan(a)) {
    // Fractions are aligned at their top bit, so the quiet bit set here lands on the target's
    // quiet bit. Narrowing to single drops the low 29 bits.
    const uint64_t fr = (x | quiet_bit(from)) & frac_mask(from);
    const uint64_t payload = from.p < to.p ? fr << (to.p - from.p) : fr >> (from.p - to.p);
    return {sign | inf(to) | payload, a.c == SNaN ? IE : 0u};
  }
  if (a.c == Inf) return {sign | inf(to), 0};
  if (a.c == Zero) return {sign, 0};
  R r{0, denormal(a, a)};
  // Widening is exact, since even the smallest single denormal is a normal double, but DE is still
  // reported for it.
  r.bits = pack(to, a.neg, a.sig, a.exp, ftz, r.flags);
  return r;
}

// An operand from one 64-bit word: its class from the low four bits.
uint64_t operand(uint64_t r, Fmt f) {
  const uint64_t sign = (r >> 63) ? sign_bit(f) : 0;
  // For double the fraction uses bits 4 to 55, clear of the class below and of x and the sign
  // above.
  const uint64_t m = (r >> 4) & frac_mask(f), q = quiet_bit(f);
  const unsigned x = static_cast<unsigned>(r >> 56) & 127, top = all_ones(f), b = static_cast<unsigned>(bias(f));
  uint64_t e = 0, fr = 0;
  switch (r & 15) {
  case 0:
    break; // a zero
  case 1:
    e = top;
    break;
  case 2:
    e = top, fr = q | m;
    break;
  case 3:
    e = top, fr = (m & (q - 1)) | 1;
    // Clearing the quiet bit makes the NaN signalling, and the forced low bit keeps the fraction
    // from being zero, which would encode infinity.
    break;
  case 4:
    fr = m | 1;
    break;
  case 5:
    fr = (m >> (x % (f.p - 1))) | 1;
    break;
  case 6: {
    // A single fraction bit at the edges of the range: denormal, smallest normal exponent, [1, 2)
    // and the largest finite exponent.
    const unsigned exps[4] = {0, 1, b, top - 1};
    e = exps[(x >> 5) & 3], fr = uint64_t{1} << (x % (f.p - 1));
    break;
  }
  case 7:
    e = 1 + x % 4, fr = m;
    break;
  case 8:
    e = top - 1 - x % 4, fr = m;
    break;
  case 9:
  case 10:
    e = 1 + x % 64, fr = m;
    break;
  case 11:
    e = top - 1 - x % 64, fr = m;
    break;
  case 12:
    // Magnitudes from 2^20 to below 2^68, which straddle the 2^31 and 2^63 limits of the integer
    // conversions.
    e = b + 20 + x % 48, fr = m;
    break;
  default:
    // The remaining classes, 13 to 15, give ordinary magnitudes from 2^-32 to below 2^32.
    e = b - 32 + x % 64, fr = m;
    break;
  }
  return sign | (e << (f.p - 1)) | fr;
}

constexpr uint32_t kModes[4] = {0x1F80u, 0x9F80u, 0x1FC0u, 0x9FC0u}; // none, FTZ, DAZ, both

} // namespace

FpResult fp_flags_op(const char* op, uint64_t x, uint64_t y, uint32_t csr) {
  const bool daz = (csr & 0x40) != 0, ftz = (csr & 0x8000) != 0;
  const bool single = std::strstr(op, "ss") || std::strstr(op, "ps") || std::strncmp(op, "cvtss", 5) == 0 ||
                      std::strncmp(op, "cvttss", 6) == 0;
  // The conversions choose their own formats below, so f does not matter to them.
  const Fmt f = single ? kSingle : kDouble;
  auto is = [&](const char* stem) { return std::strncmp(op, stem, std::strlen(stem)) == 0; };
  R r{0, 0};
  // Stems match as prefixes, so the longer ones must come first: cvtss2sd would otherwise be taken
  // by the plain cvt branch. A name that matches no stem gives zero bits and flags.
  if (is("cvtss2sd"))
    r = convert(x, kSingle, kDouble, daz, ftz);
  else if (is("cvtsd2ss"))
    r = convert(x, kDouble, kSingle, daz, ftz);
  else if (is("cvtt"))
    r = to_int(x, is("cvttss") ? kSingle : kDouble, std::strstr(op, "64") ? 64 : 32, true, daz);
  else if (is("cvt"))
    r = to_int(x, is("cvtss") ? kSingle : kDouble, std::strstr(op, "64") ? 64 : 32, false, daz);
  else if (is("add"))
    r = add(x, y, false, f, daz, ftz);
  else if (is("sub"))
    r = add(x, y, true, f, daz, ftz);
  else if (is("mul"))
    r = mul(x, y, f, daz, ftz);
  else if (is("div"))
    r = div(x, y, f, daz, ftz);
  else if (is("sqrt"))
    r = sqrt(x, f, daz, ftz);
  else if (is("min"))
    r = min_max(x, y, false, f, daz);
  else if (is("max"))
    r = min_max(x, y, true, f, daz);
  else if (is("ucomi"))
    r = compare_flags(x, y, false, f, daz);
  else if (is("comi"))
    r = compare_flags(x, y, true, f, daz);
  else if (is("cmplt"))
    r = compare_mask(x, y, true, f, daz);
  else if (is("cmpeq"))
    r = compare_mask(x, y, false, f, daz);
  return {r.bits, r.flags};
}

Outcome fp_flags_pass(uint64_t seed, uint64_t steps, const Flip* flip) {
  Draws draws(seed);
  uint64_t s = draws.generator(), d[4][2];
  draws.slots(d);

  uint64_t op = 0;
  unsigned j = 0;
  auto fold = [&](uint64_t lo, uint64_t hi) {
    apply_flip(flip, op++, lo, hi);
    fold_slot(d[j++ % 4], lo, hi);
  };
  auto draw = [&](Fmt f) {
    s = next64(s);
    return operand(s, f);
  };
  static const char* const kScalarSingle[] = {"addss",       "subss",      "mulss",   "divss",   "sqrtss",
                                              "minss",       "maxss",      "comiss",  "ucomiss", "cvttss2si32",
                                              "cvttss2si64", "cvtss2si32", "cvtss2sd"};
  static const char* const kScalarDouble[] = {"addsd",       "subsd",      "mulsd",   "divsd",   "sqrtsd",
                                              "minsd",       "maxsd",      "comisd",  "ucomisd", "cvttsd2si32",
                                              "cvttsd2si64", "cvtsd2si64", "cvtsd2ss"};
  static const char* const kPackedSingle[] = {"addps", "subps", "mulps",   "divps",  "sqrtps",
                                              "minps", "maxps", "cmpltps", "cmpeqps"};
  static const char* const kPackedDouble[] = {"addpd", "subpd", "mulpd",   "divpd",  "sqrtpd",
                                              "minpd", "maxpd", "cmpltpd", "cmpeqpd"};
  Outcome out;
  uint64_t step = 0;
  for (unsigned c = 0; c < 16; ++c) {
    for (uint64_t i = 0; i < steps; ++i, ++step) {
      // step runs on across checkpoints, so the modes keep cycling even when steps is not a
      // multiple of four.
      const uint32_t csr = kModes[step % 4];
      // Each declarator is complete before the next begins, which fixes the order of the draws. As
      // arguments of one call they would have no fixed order.
      const uint64_t fa = draw(kSingle), fb = draw(kSingle), da = draw(kDouble), db = draw(kDouble);
      uint64_t pa[4], pb[4], qa[2], qb[2];
      for (int l = 0; l < 4; ++l) pa[l] = draw(kSingle), pb[l] = draw(kSingle);
      for (int l = 0; l < 2; ++l) qa[l] = draw(kDouble), qb[l] = draw(kDouble);
      // A step makes 62 folds, which is not a multiple of four. Restarting j keeps a given
      // operation on the same slot in every step.
      j = 0;
      // The 64-bit truncations convert the second operand.
      auto first = [](const char* o, uint64_t a, uint64_t b) {
        return std::strcmp(o, "cvttss2si64") == 0 || std::strcmp(o, "cvttsd2si64") == 0 ? b : a;
      };
      for (const char* o : kScalarSingle) {
        const FpResult r = fp_flags_op(o, first(o, fa, fb), fb, csr);
        // The result takes the low word and the flags the high one, so a flip at bit 64 or above
        // hits the flags.
        fold(r.bits, r.flags);
      }
      for (const char* o : kScalarDouble) {
        const FpResult r = fp_flags_op(o, first(o, da, db), db, csr);
        fold(r.bits, r.flags);
      }
      for (const char* o : kPackedSingle) {
        uint64_t lane[4];
        unsigned flags = 0;
        for (int l = 0; l < 4; ++l) {
          const FpResult r = fp_flags_op(o, pa[l], pb[l], csr);
          // Lanes are cut to 32 bits so they can be joined in pairs, and their flags are ORed
          // because one packed instruction reports for all its lanes together.
          lane[l] = r.bits & 0xFFFFFFFFu, flags |= r.flags;
        }
        fold(lane[0] | lane[1] << 32, lane[2] | lane[3] << 32);
        // The lanes fill both words of the previous fold, so the flags get a fold and an operation
        // number of their own.
        fold(flags, 0);
      }
      for (const char* o : kPackedDouble) {
        uint64_t lane[2];
        unsigned flags = 0;
        for (int l = 0; l < 2; ++l) {
          const FpResult r = fp_flags_op(o, qa[l], qb[l], csr);
          lane[l] = r.bits, flags |= r.flags;
        }
        fold(lane[0], lane[1]);
        fold(flags, 0);
      }
    }
    // The slots are drawn once before the loop, so a changed result carries on into later
    // checkpoints.
    out.checkpoints[c] = reduce_slots(d);
  }
  set_digest(out);
  return out;
}

} // namespace check_model
