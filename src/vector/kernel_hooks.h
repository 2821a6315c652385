// Entry points that let tests and benchmarks drive a kernel from a chosen
// storage. They are compiled (KX_KERNEL_HOOKS) only into the internal static
// library that tests link, never into the shipped libkx.so or kx.dll. Each
// may be called only where the kernel's gate passes (the portable AVX-512
// build: anywhere).
#pragma once
#include <cstdint>

#include "vector/storage.h"

namespace kx::vector {

template <int L> struct KernelHooks {
  using Storage = VectorStorage<L>;
  void (*init)(Storage&);            // initial rows, the set's own vectors, counter 0
  void (*steps)(Storage&, uint32_t); // n steps from the storage's state, in the run's frame layout
  void (*refresh)(Storage&);         // periodic_refresh alone
  void (*clamp_all)(Storage&);       // clamp_exponent over acc0..acc15
  void (*xor_mix)(Storage&);         // AVX, AVX2 and AVX-512; null for SSE2
  void (*lane_mix)(Storage&);        // SSE2's sse2_lane_mix; null elsewhere
  void (*lcg_mix)(Storage&);         // AVX2's lcg_mix; null elsewhere
};

} // namespace kx::vector

namespace kx::sse2 {
const vector::KernelHooks<4>& hooks();
}
namespace kx::avx {
const vector::KernelHooks<8>& hooks(bool fused); // fused: avx_fma_step, which needs FMA
}
namespace kx::avx2 {
const vector::KernelHooks<8>& hooks();
}
namespace kx::avx512 {
const vector::KernelHooks<16>& hooks();
}
namespace kx::avx512_portable {
const vector::KernelHooks<16>& hooks();
}

#include "vector/frame.h"

#ifdef KX_KERNEL_HOOKS

namespace kx::vector {

// The hooks of kernel K with step Step, instantiated inside the set's file.
template <class K, auto Step> struct HooksOf {
  using S = StorageOf<K>;
  static void init(S& s) { init_storage<K>(s); }
  static void steps(S& s, uint32_t n) {
    RunFrame<K> f; // the run's own layout
    f.storage = s;
    link<K>(f.storage, f.pointers);
    for (uint32_t i = 0; i < n; ++i) Step(f.pointers.record);
    s = f.storage;
  }
  static void refresh(S& s) {
    Pointers<K> p;
    link<K>(s, p);
    periodic_refresh<K>(p.refresh);
  }
  static void clamp_all(S& s) {
    Pointers<K> p;
    link<K>(s, p);
    clamp_table<K>(p.clamp);
  }
  static void xor_mix(S& s) {
    Pointers<K> p;
    link<K>(s, p);
    vector::xor_mix<K>(p.record.xor_pairs);
  }
  static void lane_mix(S& s) {
    Pointers<K> p;
    link<K>(s, p);
    K::lane_mix(p.record.mix_table);
  }
  static void lcg_mix(S& s) {
    Pointers<K> p;
    link<K>(s, p);
    K::lcg_mix(p.record.lcg);
  }
  static constexpr KernelHooks<K::kLanes> table() {
    using R = typename K::Record;
    KernelHooks<K::kLanes> h{&init, &steps, &refresh, &clamp_all, nullptr, nullptr, nullptr};
    if constexpr (requires(R r) { r.xor_pairs; }) h.xor_mix = &xor_mix;
    if constexpr (requires(R r) { r.mix_table; }) h.lane_mix = &lane_mix;
    if constexpr (requires(R r) { r.lcg; }) h.lcg_mix = &lcg_mix;
    return h;
  }
  static constexpr KernelHooks<K::kLanes> kTable = table();
};

} // namespace kx::vector

// The hooks() of a set's file whose kernel type is K.
#  define KX_KERNEL_HOOKS_OF(K)                                                                                        \
    const ::kx::vector::KernelHooks<K::kLanes>& hooks() { return ::kx::vector::HooksOf<K, K::step>::kTable; }
#else
#  define KX_KERNEL_HOOKS_OF(K)
#endif

// A set's entry points, after its kernel type K: run() and, in the test
// build, hooks().
#define KX_KERNEL_ENTRY_POINTS(K)                                                                                      \
  void run(void* buffer, const volatile int32_t* stop_flag) { ::kx::vector::run_frame<K>(buffer, stop_flag); }         \
  KX_KERNEL_HOOKS_OF(K)
