// The integer passes from the instructions' definitions: sums, differences,
// products and quotients in 128-bit arithmetic, each flag from its rule.
#include <bit>

#include "model/scalar_model.h"

namespace check_model {
namespace {

using u128 = unsigned __int128;
using i128 = __int128;
using namespace flag;

uint64_t splitmix_finish(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The operand stream and the digest, as the check's description gives them.
struct Stream {
  uint64_t state;
  uint64_t operator()() {
    state += 0x9E3779B97F4A7C15ull;
    return splitmix_finish(state);
  }
};

struct Digest {
  uint64_t lane[8];
  uint64_t count = 0;
  Fault f;
  uint64_t carries = 0;
  bool stuck = false;
  explicit Digest(const Fault& fault, uint64_t start) : f(fault) {
    for (unsigned k = 0; k < 8; ++k) lane[k] = start + k;
  }
  void add(uint64_t v) {
    if (f.what == Wrong::Bit && count == f.op) v ^= uint64_t{1} << (f.bit % 64);
    lane[count % 8] = (lane[count % 8] ^ v) * 0xD1B54A32D192ED03ull;
    ++count;
  }
  // A carry-in as the processor reads it.
  uint64_t carry_in(uint64_t c) {
    if (f.what == Wrong::StickyCarry) {
      if (carries == f.op) stuck = true;
      ++carries;
      if (stuck && c == 0) {
        stuck = false;
        return 1;
      }
    }
    return c;
  }
  uint64_t checkpoint() const {
    uint64_t h = 0x243F6A8885A308D3ull ^ 8;
    for (uint64_t w : lane) h = splitmix_finish(h ^ w);
    return h;
  }
};

uint64_t szp(uint64_t r) {
  uint64_t f = 0;
  if (r == 0) f |= ZF;
  if (r >> 63) f |= SF;
  if (std::popcount(static_cast<unsigned>(r & 0xFF)) % 2 == 0) f |= PF;
  return f;
}

// x + y + c: value and all six flags.
uint64_t add(uint64_t x, uint64_t y, uint64_t c, uint64_t& fl) {
  const u128 wide = u128(x) + y + c;
  const uint64_t r = static_cast<uint64_t>(wide);
  fl = szp(r);
  if (wide >> 64) fl |= CF;
  if (((x ^ r) & (y ^ r)) >> 63) fl |= OF; // both operands' sign differs from the result's
  if ((x ^ y ^ r) & 0x10) fl |= AF;
  return r;
}

// x - y - b: value and all six flags (CF is the borrow).
uint64_t sub(uint64_t x, uint64_t y, uint64_t b, uint64_t& fl) {
  const uint64_t r = x - y - b;
  fl = szp(r);
  if (u128(x) < u128(y) + b) fl |= CF;
  if (((x ^ y) & (x ^ r)) >> 63) fl |= OF;
  if ((x ^ y ^ r) & 0x10) fl |= AF;
  return r;
}

int64_t signed_of(uint64_t v, unsigned w) {
  const uint64_t sign = uint64_t{1} << (w - 1);
  const uint64_t low = w == 64 ? v : v & ((sign << 1) - 1);
  return low & sign ? static_cast<int64_t>(low | ~((sign << 1) - 1)) : static_cast<int64_t>(low);
}

uint64_t mask_of(unsigned w) { return w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1; }

// Unsigned division of width w: divisor a (1 if zero), high half b's top bits
// below the divisor's highest set bit, low half c.
void udiv(Digest& d, unsigned w, uint64_t a, uint64_t b, uint64_t c) {
  uint64_t div = a & mask_of(w);
  if (div == 0) div = 1;
  const int p = std::bit_width(div) - 1;
  const uint64_t hi = p == 0 ? 0 : (b & mask_of(w)) >> (w - p);
  const u128 n = (u128(hi) << w) | (c & mask_of(w));
  d.add(static_cast<uint64_t>(n / div));
  d.add(static_cast<uint64_t>(n % div));
}

// Signed division of width w: divisor a (3 if 0 or -1), dividend q * div + r
// for q = b / 4 (rounded down) and r from c's top bits with c's low bit as
// its sign. Quotient and remainder as w-bit two's complement.
void sdiv(Digest& d, unsigned w, uint64_t a, uint64_t b, uint64_t c) {
  i128 div = signed_of(a, w);
  if (div == 0 || div == -1) div = 3;
  const u128 mag = div < 0 ? u128(-div) : u128(div);
  const int p = std::bit_width(static_cast<uint64_t>(mag)) - 1;
  const i128 q = signed_of(b, w) >> 2;
  i128 r = p == 0 ? 0 : i128((c & mask_of(w)) >> (w - p + 1));
  if (c & 1) r = -r;
  const i128 n = q * div + r;
  d.add(static_cast<uint64_t>(n / div) & mask_of(w)); // C++ truncates toward zero, as idiv does
  d.add(static_cast<uint64_t>(n % div) & mask_of(w));
}

uint8_t count_of(uint64_t v) { return (v & 3) == 0 ? 1 : static_cast<uint8_t>(1 + (v >> 8) % 63); }

// Shifts and rotates of a 64-bit x by n in 1..63; OF only where n is 1.
enum class Rot { Shl, Shr, Sar, Rol, Ror, Rcl, Rcr };
uint64_t rotate(Rot k, uint64_t x, unsigned n, uint64_t cin, uint64_t& fl) {
  uint64_t r = 0, cf = 0, of = 0;
  switch (k) {
  case Rot::Shl:
    r = x << n, cf = (x >> (64 - n)) & 1, of = (r >> 63) ^ cf;
    break;
  case Rot::Shr:
    r = x >> n, cf = (x >> (n - 1)) & 1, of = x >> 63;
    break;
  case Rot::Sar:
    r = static_cast<uint64_t>(static_cast<int64_t>(x) >> n), cf = (x >> (n - 1)) & 1, of = 0;
    break;
  case Rot::Rol:
    r = std::rotl(x, static_cast<int>(n)), cf = r & 1, of = (r >> 63) ^ cf;
    break;
  case Rot::Ror:
    r = std::rotr(x, static_cast<int>(n)), cf = r >> 63, of = (r >> 63) ^ ((r >> 62) & 1);
    break;
  case Rot::Rcl:
  case Rot::Rcr: {
    // 65 bits: the carry above the value, moved one place at a time.
    for (unsigned i = 0; i < n; ++i) {
      if (k == Rot::Rcl) {
        const uint64_t out = x >> 63;
        x = (x << 1) | cin, cin = out;
      } else {
        const uint64_t out = x & 1;
        x = (x >> 1) | (cin << 63), cin = out;
      }
    }
    r = x, cf = cin;
    of = k == Rot::Rcl ? (r >> 63) ^ cf : (r >> 63) ^ ((r >> 62) & 1);
    break;
  }
  }
  fl = (cf ? CF : 0) | (n == 1 && of ? OF : 0);
  if (k == Rot::Shl || k == Rot::Shr || k == Rot::Sar) fl |= szp(r);
  return r;
}

} // namespace

Outcome integer_pass(uint64_t seed, uint64_t steps, const Fault& f) {
  Outcome o;
  Stream next{seed};
  Digest d(f, 0x13198A2E03707344ull);
  constexpr uint64_t arith = CF | PF | AF | ZF | SF | OF;
  for (unsigned cp = 0; cp < 16; ++cp) {
    for (uint64_t s = 0; s < steps; ++s) {
      uint64_t fl, c = 0;
      for (int l = 0; l < 4; ++l) { // x + y over four limbs
        const uint64_t x = next(), y = next();
        d.add(add(x, y, l == 0 ? 0 : d.carry_in(c), fl));
        d.add(fl & arith);
        c = fl & CF ? 1 : 0;
      }
      for (int l = 0; l < 4; ++l) { // x - y over four limbs
        const uint64_t x = next(), y = next();
        d.add(sub(x, y, l == 0 ? 0 : d.carry_in(c), fl));
        d.add(fl & arith);
        c = fl & CF ? 1 : 0;
      }
      {
        const uint64_t x = next(), y = next();
        const u128 p = u128(x) * y;
        d.add(static_cast<uint64_t>(p)), d.add(static_cast<uint64_t>(p >> 64));
        d.add(p >> 64 ? CF | OF : 0);
      }
      {
        const uint64_t x = next(), y = next();
        const i128 p = i128(static_cast<int64_t>(x)) * static_cast<int64_t>(y);
        d.add(static_cast<uint64_t>(p)), d.add(static_cast<uint64_t>(u128(p) >> 64));
        const bool fits = p >= INT64_MIN && p <= INT64_MAX;
        d.add(fits ? 0 : CF | OF);
      }
      {
        const uint64_t x = next(), y = next();
        const i128 p = i128(static_cast<int64_t>(x)) * static_cast<int64_t>(y);
        d.add(static_cast<uint64_t>(p));
        d.add(p >= INT64_MIN && p <= INT64_MAX ? 0 : CF | OF);
      }
      for (unsigned w : {8u, 16u, 32u}) { // one draw feeds both: unsigned from the low bits, signed from above
        const uint64_t a = next(), b = next(), c3 = next();
        udiv(d, w, a, b, c3);
        sdiv(d, w, a >> w, b >> w, c3 >> w);
      }
      {
        const uint64_t a = next(), b = next(), c3 = next();
        udiv(d, 64, a, b, c3);
      }
      {
        const uint64_t a = next(), b = next(), c3 = next();
        sdiv(d, 64, a, b, c3);
      }
      const uint64_t counts = next();
      const struct {
        Rot k;
        unsigned at;
      } order[] = {{Rot::Shl, 0},  {Rot::Shr, 2},  {Rot::Sar, 4}, {Rot::Rol, 6},
                   {Rot::Ror, 16}, {Rot::Rcl, 18}, {Rot::Rcr, 20}};
      for (const auto& o2 : order) {
        const unsigned n = count_of(counts >> o2.at);
        const uint64_t x = next();
        uint64_t cin = 0;
        if (o2.k == Rot::Rcl) cin = d.carry_in(counts >> 30 & 1);
        if (o2.k == Rot::Rcr) cin = d.carry_in(counts >> 31 & 1);
        d.add(rotate(o2.k, x, n, cin, fl));
        d.add(fl);
      }
      const uint64_t x = next(), y = next(); // x + y + 0, the step's last carry-in
      d.add(add(x, y, d.carry_in(0), fl));
      d.add(fl & arith);
    }
    o.checkpoints[cp] = d.checkpoint();
  }
  uint64_t h = 0x243F6A8885A308D3ull ^ 16;
  for (uint64_t c : o.checkpoints) h = splitmix_finish(h ^ c);
  o.digest = h;
  return o;
}

Outcome integer_adx_pass(uint64_t seed, uint64_t steps, const Fault& f) {
  Outcome o;
  Stream next{seed};
  Digest d(f, 0xA4093822299F31D0ull);
  uint64_t acc[5];
  for (uint64_t& w : acc) w = next();
  uint64_t cf = 0, of = 0;
  for (unsigned cp = 0; cp < 16; ++cp) {
    for (uint64_t s = 0; s < steps; ++s) {
      const uint64_t b = next();
      for (unsigned j = 0; j < 4; ++j) {
        const u128 p = u128(next()) * b;
        const uint64_t lo = static_cast<uint64_t>(p), hi = static_cast<uint64_t>(p >> 64);
        const u128 low_sum = u128(acc[j]) + lo + cf; // adcx: the carry through CF only
        acc[j] = static_cast<uint64_t>(low_sum), cf = static_cast<uint64_t>(low_sum >> 64);
        const u128 high_sum = u128(acc[j + 1]) + hi + of; // adox: the carry through OF only
        acc[j + 1] = static_cast<uint64_t>(high_sum), of = static_cast<uint64_t>(high_sum >> 64);
        d.add(lo), d.add(hi), d.add(acc[j]), d.add(acc[j + 1]);
        d.add((cf ? CF : 0) | (of ? OF : 0));
      }
      for (unsigned k = 0; k < 4; ++k) acc[k] = acc[k + 1];
      acc[4] = next();
    }
    o.checkpoints[cp] = d.checkpoint();
  }
  uint64_t h = 0x243F6A8885A308D3ull ^ 16;
  for (uint64_t c : o.checkpoints) h = splitmix_finish(h ^ c);
  o.digest = h;
  return o;
}

Alu alu(AluOp op, uint64_t x, uint64_t y, uint64_t cin) {
  Alu a{0, 0, 0};
  switch (op) {
  case AluOp::Add:
    a.value = add(x, y, cin, a.flags);
    break;
  case AluOp::Sub:
    a.value = sub(x, y, cin, a.flags);
    break;
  case AluOp::Mul: {
    const u128 p = u128(x) * y;
    a.value = static_cast<uint64_t>(p), a.high = static_cast<uint64_t>(p >> 64), a.flags = a.high ? CF | OF : 0;
    break;
  }
  case AluOp::Imul: {
    const i128 p = i128(static_cast<int64_t>(x)) * static_cast<int64_t>(y);
    a.value = static_cast<uint64_t>(p), a.high = static_cast<uint64_t>(u128(p) >> 64);
    a.flags = p >= INT64_MIN && p <= INT64_MAX ? 0 : CF | OF;
    break;
  }
  default: {
    static const Rot kinds[] = {Rot::Shl, Rot::Shr, Rot::Sar, Rot::Rol, Rot::Ror, Rot::Rcl, Rot::Rcr};
    a.value =
        rotate(kinds[static_cast<int>(op) - static_cast<int>(AluOp::Shl)], x, static_cast<unsigned>(y), cin, a.flags);
  }
  }
  return a;
}

void signed_divide(unsigned w, int64_t n, int64_t d, uint64_t& q, uint64_t& r) {
  q = static_cast<uint64_t>(i128(n) / d) & mask_of(w);
  r = static_cast<uint64_t>(i128(n) % d) & mask_of(w);
}

} // namespace check_model
