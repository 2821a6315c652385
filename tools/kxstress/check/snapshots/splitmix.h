// splitmix64 (Steele, Lea and Flood, 2014): the stream both the generator's
// drawing and the initial state's expansion take their numbers from. Its
// output is part of the corpus format.
#pragma once
#include <cstdint>

namespace kxstress::snapshots {

struct SplitMix {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

} // namespace kxstress::snapshots
