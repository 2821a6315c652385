// The generator and the digest of the block checks (see block_pass.h), and
// the dispatch to the pass with the seam, with internal linkage: each
// instruction set's file keeps its own copy, compiled with its own flags.
#pragma once
#include <cstdint>

#include "check/block_pass.h"
#include "check/digest.h"
#include "check/seam.h"

namespace kxstress::check {
namespace {

struct Generator {
  uint64_t s;
  Generator(uint64_t tag, unsigned seed) : s(tag ^ (uint64_t{seed} << 32)) {}
  uint64_t next() { return mix64(s += 0x9E3779B97F4A7C15ull); }
};

inline uint64_t fold_lane(uint64_t d, uint64_t r) {
  uint64_t t = d ^ r;
  t += t << 7;
  return t ^ (t >> 29);
}

// The eight digest words, drawn first from the generator.
struct Digest {
  uint64_t w[8];
  explicit Digest(Generator& g) {
    for (uint64_t& x : w) x = g.next();
  }
  void fold(unsigned slot, uint64_t lo, uint64_t hi) {
    w[2 * slot] = fold_lane(w[2 * slot], lo);
    w[2 * slot + 1] = fold_lane(w[2 * slot + 1], hi);
  }
  uint64_t checkpoint() const { return reduce(w, 8); }
};

} // namespace
} // namespace kxstress::check
