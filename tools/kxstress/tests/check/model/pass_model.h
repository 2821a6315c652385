// What the fp64, divide-sqrt, conversion and fp-flags models share, from
// the checks' descriptions: the digest's finaliser and reductions, the
// starting state's draws, the operand generators, the 128-bit digest slots
// and the bit views of floats and doubles. The models' own code, never the
// checks': the pinned references come from here.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

#include "model/check_model.h"

namespace check_model {
namespace {

// splitmix64's finaliser.
inline uint64_t finalise(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// n words to one: h = 0x243F6A8885A308D3 ^ n, then h = finalise(h ^ w) for each.
inline uint64_t reduce(const uint64_t* w, unsigned n) {
  uint64_t h = 0x243F6A8885A308D3ull ^ n;
  for (unsigned k = 0; k < n; ++k) h = finalise(h ^ w[k]);
  return h;
}
// The pass's digest: its 16 checkpoints reduced.
inline void set_digest(Outcome& out) { out.digest = reduce(out.checkpoints.data(), 16); }

// The starting state's words in order: splitmix64 steps from the seed.
class Draws {
public:
  explicit Draws(uint64_t seed) : state_(seed) {}
  uint64_t next() { return finalise(state_ += 0x9E3779B97F4A7C15ull); }
  // A generator's word, made odd.
  uint64_t generator() { return next() | 1; }
  template <class W, std::size_t N> void generators(W (&w)[N]) {
    for (auto& x : w) x = static_cast<W>(generator());
  }
  void slots(uint64_t (&d)[4][2]) {
    for (auto& row : d)
      for (auto& w : row) w = next();
  }

private:
  uint64_t state_;
};

// xorshift: x ^= x << 13, >> 17, << 5 (32-bit); x ^= x << 13, >> 7, << 17 (64-bit).
inline uint32_t next32(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  return x ^ (x << 5);
}
inline uint64_t next64(uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  return x ^ (x << 17);
}

// Result number `op` of a 128-bit result (lo the low word), with the flip
// applied if it lands there.
inline void apply_flip(const Flip* flip, uint64_t op, uint64_t& lo, uint64_t& hi) {
  if (flip && flip->op == op) (flip->bit / 64 % 2 ? hi : lo) ^= uint64_t{1} << (flip->bit % 64);
}
// A result into its digest slot, per 64-bit lane: t = d ^ r; d = t + (t << 7).
inline void fold_slot(uint64_t (&slot)[2], uint64_t lo, uint64_t hi) {
  uint64_t t = slot[0] ^ lo;
  slot[0] = t + (t << 7);
  t = slot[1] ^ hi;
  slot[1] = t + (t << 7);
}
// A checkpoint: the four slots' eight words reduced, slot 0's low word first.
inline uint64_t reduce_slots(const uint64_t (&d)[4][2]) {
  const uint64_t w[8] = {d[0][0], d[0][1], d[1][0], d[1][1], d[2][0], d[2][1], d[3][0], d[3][1]};
  return reduce(w, 8);
}

inline float f32(uint32_t u) { return std::bit_cast<float>(u); }
inline uint32_t b32(float f) { return std::bit_cast<uint32_t>(f); }
inline double f64(uint64_t u) { return std::bit_cast<double>(u); }
inline uint64_t b64(double f) { return std::bit_cast<uint64_t>(f); }

} // namespace
} // namespace check_model
