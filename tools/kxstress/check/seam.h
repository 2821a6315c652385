// Which body a pass runs: the shipped one, or, in the injection build and
// only where a fault is given, the one with the seam. What ships never calls
// the injecting body, and the optimiser drops it (internal linkage).
#pragma once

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

} // namespace
} // namespace kxstress::check
