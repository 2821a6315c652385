// The core's arithmetic peak per width: independent register chains, no
// memory, nothing but the width's multiply-add. Twelve chains cover the
// latency of a multiply-add (or a multiply then an add) times the pipes that
// run it on the processors we have (Zen 3 to 5: 2 FMA pipes, latency 4; 2
// multiply and 2 add pipes). One file per instruction set, each with its
// own flags; call one only behind its level's gate.
#pragma once
#include <cstdint>

namespace peaks {

constexpr unsigned kChains = 12;

// Each runs n steps, every step one update of every chain
// (x = x * m + c: fused where the width has FMA, a multiply and an add
// otherwise), and returns the results computed lane by lane, a fused
// multiply-add counting once (as the checks count theirs).
double sse2_f32(uint64_t n);   // 4 lanes, mulps + addps
double sse2_f64(uint64_t n);   // 2 lanes, mulpd + addpd
double avx_f32(uint64_t n);    // 8 lanes, vmulps + vaddps
double avx_f64(uint64_t n);    // 4 lanes
double fma256_f32(uint64_t n); // 8 lanes, vfmadd..ps (AVX with FMA: avx-fma and avx2)
double fma256_f64(uint64_t n); // 4 lanes
double avx512_f32(uint64_t n); // 16 lanes, 512-bit vfmadd..ps
double avx512_f64(uint64_t n); // 8 lanes

} // namespace peaks
