// The ADX and BMI2 part of the integer check: rows of a multi-word multiply
// as ADX was made for, acc += a * b over four limbs, mulx giving each
// partial product, adcx carrying the low halves through CF and adox the high
// halves through OF, two chains in flight at once. CF and OF are set from
// the running carries before each limb (mulx must leave them alone) and read
// back after it. Built with -madx -mbmi2 and without a red zone (pushfq).
#include "check/digest.h"
#include "check/scalar_pass.h"
#include "check/seam.h"

namespace kxstress::check {
namespace {

constexpr uint64_t kCf = 0x001, kOf = 0x800;

// Operands of one add that leaves CF and OF as asked: index cf | of << 1.
constexpr uint64_t kFlagA[4] = {0, ~uint64_t{0}, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull};
constexpr uint64_t kFlagB[4] = {0, 1, 1, 0x8000000000000000ull};

struct Limb {
  uint64_t lo, hi, flags;
};

inline Limb limb(uint64_t a, uint64_t b, uint64_t& acc0, uint64_t& acc1, unsigned cf, unsigned of) {
  Limb l;
  uint64_t t = kFlagA[cf | of << 1];
  asm("addq %[t2], %[t]\n\t"
      "mulxq %[a], %[lo], %[hi]\n\t"
      "adcxq %[lo], %[acc0]\n\t"
      "adoxq %[hi], %[acc1]\n\t"
      "pushfq\n\t"
      "popq %[f]"
      : [lo] "=&r"(l.lo), [hi] "=&r"(l.hi), [acc0] "+r"(acc0), [acc1] "+r"(acc1), [t] "+r"(t), [f] "=r"(l.flags)
      : [a] "r"(a), "d"(b), [t2] "r"(kFlagB[cf | of << 1])
      : "cc");
  return l;
}

template <bool kInject> void adx_body(ScalarPass& p) {
  uint64_t d[8];
  for (unsigned k = 0; k < 8; ++k) d[k] = 0xA4093822299F31D0ull + k;
  uint64_t bad = ~uint64_t{0}, flip = 0, n = 0;
  if constexpr (kInject)
    if (p.fault->signature == Signature::Flip) {
      bad = p.fault->op;
      flip = uint64_t{1} << (p.fault->bit % 64);
    }
  auto put = [&](uint64_t v) {
    if constexpr (kInject)
      if (n == bad) v ^= flip;
    d[n & 7] = (d[n & 7] ^ v) * 0xD1B54A32D192ED03ull;
    ++n;
  };
  uint64_t state = p.seed;
  auto next = [&] { return mix64(state += 0x9E3779B97F4A7C15ull); };
  uint64_t acc[5];
  for (uint64_t& w : acc) w = next();
  unsigned cf = 0, of = 0;
  for (unsigned cp = 0; cp < kCheckpoints; ++cp) {
    for (uint64_t step = 0; step < p.steps; ++step) {
      const uint64_t b = next();
      for (unsigned j = 0; j < 4; ++j) {
        const uint64_t a = next();
        const Limb l = limb(a, b, acc[j], acc[j + 1], cf, of);
        put(l.lo), put(l.hi), put(acc[j]), put(acc[j + 1]), put(l.flags & (kCf | kOf));
        cf = l.flags & kCf ? 1 : 0;
        of = l.flags & kOf ? 1 : 0;
      }
      // The next row starts one limb up.
      for (unsigned k = 0; k < 4; ++k) acc[k] = acc[k + 1];
      acc[4] = next();
    }
    p.checkpoints[cp] = reduce(d, 8);
  }
}

} // namespace

void integer_adx_pass(ScalarPass& p) { with_seam<adx_body<false>, adx_body<true>>(p); }

} // namespace kxstress::check
