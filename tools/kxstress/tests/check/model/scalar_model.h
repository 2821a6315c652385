// Models of the general-purpose-register checks (integer, bit manipulation,
// string, coherence), written from the instructions' definitions in plain
// C++ with 128-bit integers and the flags worked out bit by bit. Nothing of
// the passes is shared: the pinned references come from here.
#pragma once
#include <cstdint>

#include "model/check_model.h"

namespace check_model {

// What goes wrong in a modelled pass.
enum class Wrong : uint8_t {
  Nothing,
  Bit,           // result number `op` has `bit` flipped
  StickyCarry,   // from carry-in number `op` on, the first that should read 0 reads 1
  ShortCopy,     // checked copy number `op` leaves its last 1 + bit bytes unwritten yet reports it finished
  LostIncrement, // lock xadd number op (member op % members, iteration op / members) never happens
};

struct Fault {
  Wrong what = Wrong::Nothing;
  uint64_t op = 0;
  unsigned bit = 0;
};

// The x86 flags an operation defines, in RFLAGS positions.
namespace flag {
constexpr uint64_t CF = 1u << 0, PF = 1u << 2, AF = 1u << 4, ZF = 1u << 6, SF = 1u << 7, OF = 1u << 11;
}

Outcome integer_pass(uint64_t seed, uint64_t steps, const Fault& f = {});
Outcome integer_adx_pass(uint64_t seed, uint64_t steps, const Fault& f = {});
Outcome string_pass(uint64_t seed, uint64_t steps, const Fault& f = {});
Outcome bsf_bsr_pass(uint64_t seed, uint64_t steps, const Fault& f = {});
Outcome popcnt_pass(uint64_t seed, uint64_t steps, const Fault& f = {});
Outcome lzcnt_pass(uint64_t seed, uint64_t steps, const Fault& f = {});
Outcome bmi1_pass(uint64_t seed, uint64_t steps, const Fault& f = {});
Outcome bmi2_pass(uint64_t seed, uint64_t steps, const Fault& f = {});
// The coherence pass of a group of `members` (1 to 3), `iterations` each.
Outcome coherence_pass(uint64_t seed, unsigned members, uint64_t iterations, const Fault& f = {});

// Single operations of the models, for the tests against published cases.
// y is the second operand or the count; cin the carry in (adc, sbb, rcl, rcr).
enum class AluOp { Add, Sub, Mul, Imul, Shl, Shr, Sar, Rol, Ror, Rcl, Rcr };
struct Alu {
  uint64_t value, high, flags; // high: the upper half of a product
};
Alu alu(AluOp op, uint64_t x, uint64_t y, uint64_t cin = 0);
// Signed division of width w (8 to 64): quotient and remainder, w bits each.
void signed_divide(unsigned w, int64_t n, int64_t d, uint64_t& q, uint64_t& r);
uint64_t pdep64(uint64_t src, uint64_t mask);
uint64_t pext64(uint64_t src, uint64_t mask);
uint64_t bextr64(uint64_t src, unsigned start, unsigned length);
unsigned leading_zeros(uint64_t v, unsigned w); // w when v is 0
unsigned trailing_zeros(uint64_t v, unsigned w);

// Results and carry-ins one step of each pass has.
constexpr uint64_t kIntegerResults = 56, kIntegerCarries = 9, kAdxResults = 20, kStringResults = 42, kStringCopies = 1;

} // namespace check_model
