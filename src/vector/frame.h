// The frame shared by the four vector runs, written once and instantiated
// inside each set's file with its kernel type K (see kernel_body.h), which
// adds:
//   step(record)                the set's step, unless
//   choose_step()               the run picks one of two steps once
//   kResetAfterWarmup           whether step_counter restarts at 0
// STMXCSR and LDMXCSR come in each set's own encoding (VEX in the AVX files),
// as the frame is compiled with the set's flags.
#pragma once
#include <xmmintrin.h>

#include <cstdint>

#include "vector/kernel_body.h"

namespace kx::vector {

// The run's storage and its pointers, side by side in the run's frame.
template <class K> struct RunFrame {
  StorageOf<K> storage;
  Pointers<K> pointers;
};

template <class K> auto step_of() {
  if constexpr (requires { K::choose_step(); })
    return K::choose_step();
  else
    return &K::step;
}

template <class K> void run_frame(void* buffer, const volatile int32_t* stop_flag) {
  const uint32_t saved = _mm_getcsr();
  _mm_setcsr(saved | kRunMxcsrBits);

  RunFrame<K> f;
  static_assert(alignof(RunFrame<K>) >= 64);
  // Vectors, record and tables within one 4 KiB span: no two of them share
  // the low 12 address bits, so no load waits on an unrelated store.
  static_assert(sizeof(RunFrame<K>) <= 4096);
#ifndef NDEBUG
  // Win64 GCC cannot realign every frame (GCC bug 54412); debug builds prove
  // this one is aligned to the vector width.
  if ((reinterpret_cast<uintptr_t>(&f.storage) & 63) != 0) __builtin_trap();
#endif
  init_storage<K>(f.storage);
  link<K>(f.storage, f.pointers);
  const auto step = step_of<K>();
  const typename K::Record& record = f.pointers.record;

  for (uint32_t i = 0; i < kWarmupSteps; ++i) step(record);
  if (K::kResetAfterWarmup) f.storage.step_counter = 0;

  for (uint32_t p = 0;; ++p) {
    // A fresh 32-bit load at every poll; the flag carries no data.
    if ((p & (kPollEvery - 1)) == 0 && __atomic_load_n(stop_flag, __ATOMIC_RELAXED) != 0) break;
    step(record);
  }

  clamp_table<K>(f.pointers.clamp);
  const float r = ((f.storage.acc[0][0] + f.storage.acc[1][0]) + f.storage.acc[2][0]) + f.storage.acc[3][0];
  __builtin_memcpy(buffer, &r, sizeof r);

  _mm_setcsr(saved);
}

} // namespace kx::vector
