// One adapter per vector kernel, so each behaviour is tested once for all of
// them: the storage type, the kernel's entry points, its level and its model.
#pragma once
#include <cstring>

#include "kx.h"
#include "model/vector_model.h"
#include "platform/cpu_features.h"
#include "vector/kernel_hooks.h"
#include "vector/kernels.h"

namespace test {

// Copies a kernel's storage into the model so both can go on from the same state. It writes the
// first L lanes of each model vector and leaves m.kernel and m.lanes alone, so the caller must
// pass a model built for the same kernel.
template <class Storage> void to_model(const Storage& storage, model::VectorModel& m) {
  // sizeof does not evaluate its operand, so L is a compile-time constant: a 32-byte vector gives
  // 32 / 4 = 8 lanes.
  constexpr int L = sizeof storage.acc[0] / sizeof(float);
  for (int k = 0; k < 16; ++k) {
    std::memcpy(m.acc[k], storage.acc[k], L * 4);
    std::memcpy(m.rows[k], storage.rows[k], L * 4);
  }
  // The model uses its mix vectors for SSE2 alone; each is 16 bytes, two 64-bit lanes.
  if (m.kernel == model::Kernel::Sse2)
    for (int k = 0; k < 4; ++k) std::memcpy(m.mix[k], storage.extra[k], 16);
  m.step_counter = storage.step_counter;
}

// Bitwise equality of accumulators, rows, mix vectors and counter.
template <class Storage>::testing::AssertionResult same_state(const Storage& storage, const model::VectorModel& m) {
  constexpr int L = sizeof storage.acc[0] / sizeof(float);
  for (int k = 0; k < 16; ++k)
    for (int i = 0; i < L; ++i) {
      // Bits are compared because == on floats would reject two identical NaNs and accept +0 for
      // -0. The first difference ends the comparison, so the message names one lane.
      if (model::bits_of(storage.acc[k][i]) != model::bits_of(m.acc[k][i]))
        return ::testing::AssertionFailure()
               << "acc" << k << " lane " << i << ": kernel " << std::hex << model::bits_of(storage.acc[k][i])
               << " model " << model::bits_of(m.acc[k][i]);
      if (model::bits_of(storage.rows[k][i]) != model::bits_of(m.rows[k][i]))
        return ::testing::AssertionFailure() << "row " << k << " lane " << i;
    }
  if (m.kernel == model::Kernel::Sse2)
    for (int k = 0; k < 4; ++k)
      if (std::memcmp(m.mix[k], storage.extra[k], 16) != 0) return ::testing::AssertionFailure() << "mix" << k;
  if (storage.step_counter != m.step_counter)
    return ::testing::AssertionFailure() << "counter " << storage.step_counter << " vs " << m.step_counter;
  return ::testing::AssertionSuccess();
}

// The adapters share the same five names, so a test template can take any of them. Check usable()
// before calling hooks() or run(): an instruction the processor lacks would fault.
struct Sse2 {
  using Storage = kx::vector::Storage4;
  static constexpr model::Kernel kModel = model::Kernel::Sse2;
  static bool usable() { return kx::cpu::gate(KX_Sse2); }
  static const kx::vector::KernelHooks<4>& hooks() { return kx::sse2::hooks(); }
  static void run(void* b, const volatile int32_t* f) { kx::sse2::run(b, f); }
};

// Fused selects both the model and the hooks. The two must agree, because a fused a * b + c rounds
// once and the plain form twice, which can change the last bit.
template <bool Fused> struct Avx {
  using Storage = kx::vector::Storage8;
  static constexpr model::Kernel kModel = Fused ? model::Kernel::AvxFma : model::Kernel::AvxPlain;
  // A processor can have AVX without FMA, so the fused form needs its own test. With Fused false
  // the FMA test is skipped, and the plain form is also usable on FMA machines.
  static bool usable() { return kx::cpu::gate(KX_Avx) && (!Fused || kx::cpu::has_fma(kx::cpu::read_snapshot())); }
  static const kx::vector::KernelHooks<8>& hooks() { return kx::avx::hooks(Fused); }
  static void run(void*, const volatile int32_t*) {} // the run picks its step itself
};

struct Avx2 {
  using Storage = kx::vector::Storage8;
  static constexpr model::Kernel kModel = model::Kernel::Avx2;
  static bool usable() { return kx::cpu::gate(KX_Avx2); }
  static const kx::vector::KernelHooks<8>& hooks() { return kx::avx2::hooks(); }
  static void run(void* b, const volatile int32_t* f) { kx::avx2::run(b, f); }
};

struct Avx512 {
  using Storage = kx::vector::Storage16;
  static constexpr model::Kernel kModel = model::Kernel::Avx512;
  static bool usable() { return kx::cpu::gate(KX_Avx512); }
  static const kx::vector::KernelHooks<16>& hooks() { return kx::avx512::hooks(); }
  static void run(void* b, const volatile int32_t* f) { kx::avx512::run(b, f); }
};

// The AVX-512 kernel over portable intrinsics: runs on any processor.
struct Avx512Portable {
  using Storage = kx::vector::Storage16;
  static constexpr model::Kernel kModel = model::Kernel::Avx512;
  // No gate here, unlike the adapter above; both are held to the same model and so to the same
  // bits.
  static bool usable() { return true; }
  static const kx::vector::KernelHooks<16>& hooks() { return kx::avx512_portable::hooks(); }
  static void run(void* b, const volatile int32_t* f) { kx::avx512_portable::run(b, f); }
};

} // namespace test
