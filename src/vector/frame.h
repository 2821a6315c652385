// The frame shared by the four vector runs, written once. Each set's file
// instantiates it with a kernel type from its own anonymous namespace, so
// every instantiation has internal linkage and is compiled with that set's
// flags only: the linker can never hand one set's copy to another.
//
// The kernel type K provides:
//   K::Frame                    lab, plus tables t with t.state the VectorState
//   K::setup(Frame&)            initial rows, accumulators, counter, tables
//   K::choose_step()            the step function for this run, chosen once
//   K::clamp_all(Frame&)        clamp_exponent over acc0..acc15
//   K::kResetAfterWarmup        whether step_counter restarts at 0
//   K::read_csr(), write_csr()  STMXCSR / LDMXCSR in the set's encoding
#pragma once
#include <cstdint>

#include "vector/lab.h"

namespace kx::vector {

template <class K> void run_frame(void* buffer, const volatile int32_t* stop_flag) {
  const uint32_t saved = K::read_csr();
  K::write_csr(saved | kRunMxcsrBits);

  typename K::Frame f;
  static_assert(alignof(typename K::Frame) >= 64);
  // Vectors, record and tables within one 4 KiB span: no two of them share
  // the low 12 address bits, so no load waits on an unrelated store.
  static_assert(sizeof(typename K::Frame) <= 4096);
#ifndef NDEBUG
  // Win64 GCC cannot realign every frame (GCC bug 54412); debug builds prove
  // this one is aligned to the vector width.
  if ((reinterpret_cast<uintptr_t>(&f.lab) & 63) != 0) __builtin_trap();
#endif
  K::setup(f);
  auto step = K::choose_step();

  for (uint32_t i = 0; i < kWarmupSteps; ++i) step(f.t.state);
  if (K::kResetAfterWarmup) f.lab.step_counter = 0;

  for (uint32_t p = 0;; ++p) {
    // A fresh 32-bit load at every poll; the flag carries no data.
    if ((p & (kPollEvery - 1)) == 0 && __atomic_load_n(stop_flag, __ATOMIC_RELAXED) != 0) break;
    step(f.t.state);
  }

  K::clamp_all(f);
  const float r = ((f.lab.acc[0][0] + f.lab.acc[1][0]) + f.lab.acc[2][0]) + f.lab.acc[3][0];
  __builtin_memcpy(buffer, &r, sizeof r);

  K::write_csr(saved);
}

} // namespace kx::vector
