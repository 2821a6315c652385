// The scalar end of every digest: a checkpoint reduces the pass's digest
// lanes to one word, the pass's digest reduces its checkpoints. Internal
// linkage, so each instruction set's file keeps its own copy.
#pragma once
#include <cstdint>

namespace kxstress::check {
namespace {

// splitmix64's finaliser: a bijection in which every input bit reaches
// every output bit.
inline uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

inline uint64_t reduce(const uint64_t* w, unsigned n) {
  uint64_t h = 0x243F6A8885A308D3ull ^ n;
  for (unsigned i = 0; i < n; ++i) h = mix64(h ^ w[i]);
  return h;
}

} // namespace
} // namespace kxstress::check
