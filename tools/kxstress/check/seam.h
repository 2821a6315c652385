// Which body a pass runs: the shipped one, or, in the injection build and
// only where a fault is given, the one with the seam. What ships never calls
// the injecting body, and the optimiser drops it (internal linkage).
#pragma once
#include <cstdint>

namespace kxstress::check {
namespace {

template <auto kPlain, auto kInjected, class Pass> void with_seam(Pass& p) {
#ifdef KXSTRESS_INJECTION
  if (p.fault) {
    kInjected(p);
    return;
  }
#endif
  kPlain(p);
}

// A register of `bits` bits with only bit `bit` modulo `bits` set, made by
// the pass's own load: the mask an injected flip xors into a result.
template <class Load> auto one_bit(unsigned bit, unsigned bits, Load load) {
  alignas(64) uint64_t m[8] = {};
  bit %= bits;
  m[bit / 64] = uint64_t{1} << (bit % 64);
  return load(m);
}

} // namespace
} // namespace kxstress::check
