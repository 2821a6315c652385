/*
 * Turns a seed number into a block of doubles with chosen ranges, runs one width's pass over it
 * and hands the checkpoints back for comparison with stored references. A descriptor ties these
 * together: its gate gives the reason the processor cannot run the pass, or an empty string, and
 * must be asked before the pass executes its instructions. Each run builds its own starting state
 * on the stack, so runs share nothing. The seed formula, the order of the random draws and the
 * step count all shape the checkpoints, so changing one means new references.
 */
#include "check/baseline.h"

// The fp64 checks: packed and scalar double multiply, add and fused
// multiply-add at every vector width the processor has, one check per
// width. This file makes the starting state from the seed, holds the gates
// and the descriptors; each width's pass is in its own file.
// Every result folds into the state each checkpoint reduces (pass.h), so a
// wrong bit changes it. Model: tests/check/fp64/fp64_model.cpp.
#include "check/catalogue.h"
#include "check/digest.h"
#include "check/fp64/fp64.h"
#include "check/fp64/references.h"

namespace kxstress::check {
namespace {

// The 52 fraction bits of a double; masking with it leaves sign and exponent to `top`, which pins
// the value to one binade.
constexpr uint64_t kMant = 0x000FFFFFFFFFFFFFull;

// A double from its sign and exponent `top` and the random bits `r` under
// `mask` (the significand, and for 2^k binades the exponent's k lowest bits).
uint64_t in_range(uint64_t top, uint64_t mask, uint64_t r) { return top | (r & mask); }

// Fills all 8 lanes of every row whatever the width, so the number of draws is fixed. Adding,
// removing or reordering a loop shifts every value drawn after it.
void make_fp64_start(uint64_t seed, Fp64Start& s) {
  uint64_t state = seed;
  // The state advances before it is mixed, so the seed itself is never used as a draw; the sum
  // wraps modulo 2^64.
  auto next = [&] { return mix64(state += 0x9E3779B97F4A7C15ull); };
  constexpr uint64_t kHi = 0x4000000000000000ull;
  // The mask is 54 bits: the fraction and the two lowest exponent bits, which are clear in kLo.
  // Those two bits pick one of four binades, e.g. 01 gives exponent 0x3FD and a value in [0.25,
  // 0.5).
  constexpr uint64_t kLo = 0x3FC0000000000000ull, kLoMask = 0x003FFFFFFFFFFFFFull;
  // One exponent bit is free here, so the exponent is 0x3FE or 0x3FF.
  constexpr uint64_t kSl = 0x3FE0000000000000ull, kSlMask = 0x001FFFFFFFFFFFFFull;
  for (auto& row : s.hi)
    for (auto& v : row) v = in_range(kHi, kMant, next()); // [2, 4)
  for (auto& row : s.lo)
    for (auto& v : row) v = in_range(kLo, kLoMask, next()); // [0.125, 2)
  for (auto& row : s.mul)
    for (auto& v : row) v = in_range(0x3FD0000000000000ull, kMant, next());  // [0.25, 0.5)
  for (auto& v : s.fmul) v = in_range(0x3FC0000000000000ull, kMant, next()); // [0.125, 0.25)
  for (auto& v : s.fadd) v = in_range(0x3FD0000000000000ull, kMant, next()); // [0.25, 0.5)
  // The base is -0.25; dropping the top fraction bit keeps the magnitude below 0.375. Doubles here
  // are 2^-54 apart, so clearing the two lowest bits leaves multiples of 2^-52.
  for (auto& row : s.offset)
    for (auto& v : row) v = in_range(0xBFD0000000000000ull, (kMant >> 1) & ~3ull, next()); // [-0.375, -0.25)
  // The top three fraction bits are fixed at 111, which is 1 + 0.875; the mask frees the 49 below
  // them.
  for (auto& row : s.add)
    for (auto& v : row) v = in_range(0x3FFE000000000000ull, kMant >> 3, next()); // [1.875, 2)
  s.sh = in_range(kHi, kMant, next());
  s.sl = in_range(kSl, kSlMask, next()); // [0.5, 2)
  for (auto& v : s.sm) v = in_range(0x3FD0000000000000ull, kMant, next());
  s.sf = in_range(0x3FC0000000000000ull, kMant, next());
  s.sc = in_range(0x3FD0000000000000ull, kMant, next());
  s.sa = in_range(0x3FF8000000000000ull, kMant >> 1, next());
}

// kWidth goes into the seed and nowhere else; the lane count comes from kPass. That is why AVX2
// can use 5.
template <unsigned kWidth, void (*kPass)(Fp64Pass&)> void fp64_check_pass(unsigned seed, const Fault* f, Result& out) {
  Fp64Start start;
  make_fp64_start(fp64_seed(kWidth, seed), start);
  // p keeps a pointer to start, which therefore has to outlive the kPass call.
  Fp64Pass p{&start, kFp64Steps, f, {}};
  kPass(p);
  for (unsigned c = 0; c < kCheckpoints; ++c) out.checkpoints[c] = p.checkpoints[c];
}

std::string gate_sse2(const platform::Features& f) { return platform::lacks(f.sse2, "SSE2"); }
std::string gate_avx(const platform::Features& f) { return platform::lacks(f.avx, "AVX", f.os_ymm); }
// AVX2 and FMA are separate processor features and the pass needs both; a missing AVX2 is reported
// first.
std::string gate_avx2(const platform::Features& f) {
  if (std::string why = platform::lacks(f.avx2, "AVX2", f.os_ymm); !why.empty()) return why;
  return f.fma ? "" : "processor has AVX2 but lacks FMA";
}
std::string gate_avx512(const platform::Features& f) { return platform::lacks(f.avx512f, "AVX-512F", f.os_zmm); }

// Counts a vector result once, not per lane, so one value serves every width: a step has 4 * (12 *
// 12 + 1) + 3 = 583 results, and a checkpoint 4000 * 583 = 2332000.
constexpr uint64_t kResults = kCheckpoints * kFp64Steps * kFp64StepResults;

} // namespace

// The width sits above the low 16 bits, so seeds below 65536 cannot run into another width's:
// width 5, seed 3 gives 0xF640000000050003.
uint64_t fp64_seed(unsigned width, unsigned seed) { return 0xF640000000000000ull + (uint64_t{width} << 16) + seed; }

void make_fp64_start_for_tests(uint64_t seed, Fp64Start& s) { make_fp64_start(seed, s); }

// A namespace-scope const has internal linkage by default; extern lets other files refer to the
// descriptor.
extern const Descriptor fp64_sse2_check{.name = "fp64-sse2",
                                        .unit = "fp64",
                                        .references = kFromModel,
                                        .gate = gate_sse2,
                                        .seeds = kFp64Seeds,
                                        .results = kResults,
                                        .result_bits = 128,
                                        .pass = &fp64_check_pass<2, &fp64_sse2_pass>,
                                        .reference = kFp64References[0],
                                        .signatures = signature_bit(Signature::ChainToZero),
                                        .covers = "mulpd, addpd, mulsd, addsd, xorpd, shufpd"};
extern const Descriptor fp64_avx_check{.name = "fp64-avx",
                                       .unit = "fp64",
                                       .references = kFromModel,
                                       .gate = gate_avx,
                                       .seeds = kFp64Seeds,
                                       .results = kResults,
                                       .result_bits = 256,
                                       .pass = &fp64_check_pass<4, &fp64_avx_pass>,
                                       .reference = kFp64References[1],
                                       .signatures = signature_bit(Signature::ChainToZero),
                                       .covers =
                                           "vmulpd, vaddpd, vmulsd, vaddsd, vxorpd, vperm2f128, vshufpd (256-bit)"};
// The 5 is the seed label, while the reference index follows the order of the descriptors, here 2.
extern const Descriptor fp64_avx2_check{.name = "fp64-avx2",
                                        .unit = "fp64",
                                        .references = kFromModel,
                                        .gate = gate_avx2,
                                        .seeds = kFp64Seeds,
                                        .results = kResults,
                                        .result_bits = 256,
                                        .pass = &fp64_check_pass<5, &fp64_avx2_pass>,
                                        .reference = kFp64References[2],
                                        .signatures = signature_bit(Signature::ChainToZero),
                                        .covers = "vfmadd pd and sd, vmulpd, vaddpd, vxorpd, vpermpd (256-bit)"};
extern const Descriptor fp64_avx512_check{.name = "fp64-avx512",
                                          .unit = "fp64",
                                          .references = kFromModel,
                                          .gate = gate_avx512,
                                          .seeds = kFp64Seeds,
                                          .results = kResults,
                                          .result_bits = 512,
                                          .pass = &fp64_check_pass<8, &fp64_avx512_pass>,
                                          .reference = kFp64References[3],
                                          .signatures = signature_bit(Signature::ChainToZero),
                                          .covers = "vfmadd pd and sd, vmulpd, vaddpd, vpternlogq, vpermpd (512-bit)"};

} // namespace kxstress::check
