// Double-precision stress kernels, one per instruction set, in the shape of
// the library's float kernels (and of floors.h): sixteen vectors in four
// groups of four, updated in rounds through memory, each update
// x_i = x_p * x_i + x_q (fused where the set has FMA, a multiply and an add
// otherwise), and every 64 steps the first eight vectors xored with the
// next four. The library has no double-precision kernel; these are what a
// checked double pass is measured against.
#pragma once
#include <cstdint>

namespace fp64_kernels {

// Rounds per step: each updates all sixteen vectors once.
constexpr unsigned kRounds = 2;

// Each runs n steps over storage it owns and returns nothing of interest.
void sse2(uint32_t n);   // 2 lanes, multiply and add
void avx(uint32_t n);    // 4 lanes, multiply and add
void avx2(uint32_t n);   // 4 lanes, fused
void avx512(uint32_t n); // 8 lanes, fused

// Double results one step computes, lane by lane (a fused multiply-add counts once).
constexpr double results_per_step(unsigned lanes, bool fused) { return kRounds * 16.0 * (fused ? 1 : 2) * lanes; }

} // namespace fp64_kernels
