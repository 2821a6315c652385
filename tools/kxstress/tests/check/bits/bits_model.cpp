// The bit-manipulation passes from the instructions' definitions, one bit
// at a time: counts by scanning, pdep and pext by walking the mask, bextr
// and bzhi with their out-of-range starts, lengths and indexes.
#include "model/scalar_model.h"

namespace check_model {
namespace {

using namespace flag;

uint64_t finish(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The whole state of one pass: the generator, eight digest lanes, the running count of added
// values, the raw draws r and the operands x made from them.
struct Run {
  uint64_t state, lane[8], count = 0;
  Fault f;
  uint64_t r[3], x[4];
  Run(uint64_t seed, uint64_t start, const Fault& fault) : state(seed), f(fault) {
    for (unsigned k = 0; k < 8; ++k) lane[k] = start + k;
  }
  uint64_t next() {
    state += 0x9E3779B97F4A7C15ull;
    return finish(state);
  }
  // x[0] is dense, and x[1] has about one bit in eight set. x[2] shifts that right by 0 to 63,
  // giving long runs of leading zeros and often zero itself. x[3] is zero about once in 16 draws,
  // otherwise shifted left for trailing zeros.
  void draw() {
    for (uint64_t& w : r) w = next();
    x[0] = r[0];
    x[1] = r[0] & r[1] & r[2];
    x[2] = x[1] >> (r[2] & 63);
    x[3] = (r[1] >> 60) == 0 ? 0 : r[1] << (r[2] >> 58);
  }
  void add(uint64_t v) {
    // f.op numbers the added values from 0 across the whole pass, and the flip comes before
    // mixing. Since count also picks the lane, the order of add calls within a step is part of the
    // result.
    if (f.what == Wrong::Bit && count == f.op) v ^= uint64_t{1} << (f.bit % 64);
    lane[count % 8] = (lane[count % 8] ^ v) * 0xD1B54A32D192ED03ull;
    ++count;
  }
  uint64_t checkpoint() const {
    uint64_t h = 0x243F6A8885A308D3ull ^ 8;
    for (uint64_t w : lane) h = finish(h ^ w);
    return h;
  }
};

template <class Step> Outcome run(uint64_t seed, uint64_t start, uint64_t steps, const Fault& f, Step step) {
  Run s(seed, start, f);
  Outcome o;
  for (unsigned cp = 0; cp < 16; ++cp) {
    for (uint64_t i = 0; i < steps; ++i) {
      s.draw();
      step(s);
    }
    // The lanes are read but not reset, so each checkpoint covers all steps so far.
    o.checkpoints[cp] = s.checkpoint();
  }
  uint64_t h = 0x243F6A8885A308D3ull ^ 16;
  for (uint64_t c : o.checkpoints) h = finish(h ^ c);
  o.digest = h;
  return o;
}

uint64_t bit(uint64_t v, unsigned i) { return (v >> i) & 1; }
unsigned ones(uint64_t v, unsigned w) {
  unsigned n = 0;
  for (unsigned i = 0; i < w; ++i) n += bit(v, i);
  return n;
}
// With v zero the loop would find no bit and go on to shift past the word, so callers handle zero
// first; the same holds for highest.
unsigned lowest(uint64_t v) { // v != 0
  unsigned i = 0;
  while (!bit(v, i)) ++i;
  return i;
}
unsigned highest(uint64_t v, unsigned w) { // v != 0
  unsigned i = w - 1;
  while (!bit(v, i)) --i;
  return i;
}
// Width 64 is split off because a shift by 64 is undefined; width 0 gives 0, which bmi2_pass
// relies on for index 0.
uint64_t low(uint64_t v, unsigned w) { return w == 64 ? v : v & ((uint64_t{1} << w) - 1); }

// Adds the lowest set bit's index, then the flag. A zero operand is recorded as index 0 with ZF
// set, which tells it from an operand whose bit 0 is set.
void bsf_bsr(Run& s, uint64_t v, unsigned w) {
  v = low(v, w);
  s.add(v == 0 ? 0 : lowest(v));
  s.add(v == 0 ? ZF : 0);
}
void bsr(Run& s, uint64_t v, unsigned w) {
  v = low(v, w);
  s.add(v == 0 ? 0 : highest(v, w));
  s.add(v == 0 ? ZF : 0);
}
void popcnt(Run& s, uint64_t v, unsigned w) {
  v = low(v, w);
  s.add(ones(v, w));
  s.add(v == 0 ? ZF : 0); // and OF, SF, AF, CF, PF cleared
}
void count_zeros(Run& s, uint64_t v, unsigned w, bool leading) {
  v = low(v, w);
  // For w = 16 and v = 0x0100, the leading count is 16 - 1 - 8 = 7 and the trailing count 8. A
  // zero operand counts w, so it sets CF and leaves ZF clear.
  const unsigned n = v == 0 ? w : leading ? w - 1 - highest(v, w) : lowest(v);
  s.add(n);
  s.add((v == 0 ? CF : 0) | (n == 0 ? ZF : 0));
}
// The k-th set bit of the mask receives bit k of src: src 0b101 with mask 0b11010 fills places 1,
// 3 and 4, giving 0b10010. pext with the same mask turns that back into 0b101.
uint64_t pdep(uint64_t src, uint64_t mask, unsigned w) {
  uint64_t r = 0;
  unsigned k = 0;
  for (unsigned i = 0; i < w; ++i)
    if (bit(mask, i)) r |= bit(src, k++) << i;
  return r;
}
uint64_t pext(uint64_t src, uint64_t mask, unsigned w) {
  uint64_t r = 0;
  unsigned k = 0;
  for (unsigned i = 0; i < w; ++i)
    if (bit(mask, i)) r |= bit(src, i) << k++;
  return r;
}

} // namespace

Outcome bsf_bsr_pass(uint64_t seed, uint64_t steps, const Fault& f) {
  return run(seed, 0xB5F0000000000000ull, steps, f, [](Run& s) {
    for (unsigned k = 0; k < 4; ++k) bsf_bsr(s, s.x[k], 64), bsr(s, s.x[k], 64);
    bsf_bsr(s, s.x[2], 32);
    // The shift brings the operand's upper half into the 32-bit form, as x[3] often has its low
    // half clear.
    bsr(s, s.x[3] >> 32, 32);
  });
}

Outcome popcnt_pass(uint64_t seed, uint64_t steps, const Fault& f) {
  return run(seed, 0x90C0000000000000ull, steps, f, [](Run& s) {
    for (unsigned k = 0; k < 4; ++k) popcnt(s, s.x[k], 64);
    popcnt(s, s.x[1], 32);
    popcnt(s, s.x[3] >> 32, 32);
    popcnt(s, s.x[2], 16);
  });
}

Outcome lzcnt_pass(uint64_t seed, uint64_t steps, const Fault& f) {
  return run(seed, 0x12C0000000000000ull, steps, f, [](Run& s) {
    for (unsigned k = 0; k < 4; ++k) count_zeros(s, s.x[k], 64, true);
    count_zeros(s, s.x[2], 32, true);
    count_zeros(s, s.x[3] >> 32, 32, true);
    count_zeros(s, s.x[2], 16, true);
  });
}

Outcome bmi1_pass(uint64_t seed, uint64_t steps, const Fault& f) {
  return run(seed, 0xB111000000000000ull, steps, f, [](Run& s) {
    for (unsigned k = 0; k < 4; ++k) count_zeros(s, s.x[k], 64, false);
    count_zeros(s, s.x[3] >> 32, 32, false);
    for (unsigned k = 0; k < 4; ++k) {
      const uint64_t v = ~s.x[k] & s.x[(k + 1) % 4];
      s.add(v);
      s.add((v == 0 ? ZF : 0) | (bit(v, 63) ? SF : 0)); // CF, OF cleared
    }
    for (unsigned k = 0; k < 4; ++k) {
      const unsigned start = (s.r[0] >> (8 * k)) & 0x7F, length = (s.r[1] >> (8 * k)) & 0x7F;
      uint64_t v = 0;
      // Start and length run from 0 to 127, so both can pass the end: start 60 with length 10
      // takes four bits, and a start of 64 or more gives 0.
      for (unsigned i = 0; i < length && start + i < 64; ++i) v |= bit(s.x[k], start + i) << i;
      s.add(v);
      s.add(v == 0 ? ZF : 0);
    }
  });
}

Outcome bmi2_pass(uint64_t seed, uint64_t steps, const Fault& f) {
  return run(seed, 0xB112000000000000ull, steps, f, [](Run& s) {
    for (unsigned k = 0; k < 4; ++k) {
      const unsigned n = (s.r[2] >> (8 * k)) & 0xFF;
      // The index is a full byte. From 64 up the operand passes unchanged and CF is set below.
      const uint64_t v = n < 64 ? low(s.x[k], n) : s.x[k];
      s.add(v);
      s.add((v == 0 ? ZF : 0) | (bit(v, 63) ? SF : 0) | (n > 63 ? CF : 0));
    }
    for (unsigned k = 0; k < 4; ++k) s.add(pdep(s.x[k], s.x[(k + 1) % 4], 64));
    for (unsigned k = 0; k < 4; ++k) s.add(pext(s.x[k], s.x[(k + 2) % 4], 64));
    s.add(pdep(low(s.x[0], 32), low(s.x[1], 32), 32));
    s.add(pext(low(s.x[0], 32), low(s.x[1] >> 32, 32), 32));
    for (unsigned k = 0; k < 4; ++k) {
      const unsigned n = (s.r[0] >> (6 * k)) & 63;
      const uint64_t v = s.x[k];
      uint64_t sar = v;
      // Shifts one place at a time and copies the sign bit back in, so a set top bit shifted by 2
      // gives 0xE in the top four bits, without relying on a signed shift.
      for (unsigned i = 0; i < n; ++i) sar = (sar >> 1) | (sar & (uint64_t{1} << 63));
      s.add(v << n), s.add(sar), s.add(v >> n);
    }
    // No count is 0 or 64, which keeps both shifts of the rotation within 1 to 63.
    const unsigned by[4] = {1, 13, 32, 63};
    for (unsigned k = 0; k < 4; ++k) s.add((s.x[k] >> by[k]) | (s.x[k] << (64 - by[k])));
    const uint32_t lo = static_cast<uint32_t>(s.x[0]);
    s.add(static_cast<uint32_t>((lo >> 7) | (lo << 25)));
  });
}

uint64_t pdep64(uint64_t src, uint64_t mask) { return pdep(src, mask, 64); }
uint64_t pext64(uint64_t src, uint64_t mask) { return pext(src, mask, 64); }
uint64_t bextr64(uint64_t src, unsigned start, unsigned length) {
  uint64_t v = 0;
  for (unsigned i = 0; i < length && start + i < 64; ++i) v |= bit(src, start + i) << i;
  return v;
}
unsigned leading_zeros(uint64_t v, unsigned w) {
  v = low(v, w);
  return v == 0 ? w : w - 1 - highest(v, w);
}
unsigned trailing_zeros(uint64_t v, unsigned w) {
  v = low(v, w);
  return v == 0 ? w : lowest(v);
}

} // namespace check_model
