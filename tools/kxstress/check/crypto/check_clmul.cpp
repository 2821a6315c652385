/*
 * Describes three widths of one carry-less multiply workload to the check framework. Each
 * descriptor pairs a gate, which returns the name of what the processor lacks or an empty string,
 * with a pass that hands its width's kernel to run_blocks. The kernels all walk the same four
 * operand streams and keep each stream in its own digest lane, so register width does not alter
 * the checkpoints and one reference table serves all three. That holds only while they share the
 * block count and seeds.
 */
#include "check/baseline.h"

// The clmul checks: PCLMULQDQ in its four operand selections
// (pass_pclmul.cpp), and VPCLMULQDQ's 256-bit (pass_vpclmul.cpp) and
// 512-bit forms (pass_vpclmul_avx512.cpp). All run the same pass and pin
// the same references, from the bitwise carry-less multiply model.
// Each product folds into a digest slot (check/block_pass.h), so a wrong
// bit changes the checkpoint. Model: tests/check/crypto/clmul_model.c.
#include "check/block_pass.h"
#include "check/crypto/references_clmul.h"
#include "check/descriptor.h"

namespace kxstress::check {
namespace {

std::string gate_pclmul(const platform::Features& f) { return platform::lacks(f.pclmul, "PCLMULQDQ"); }

// The first missing feature is the one reported. AVX2 is tested together with os_ymm, since
// 256-bit registers also need the operating system to save their state.
std::string gate_vpclmul(const platform::Features& f) {
  if (std::string why = platform::lacks(f.avx2, "AVX2", f.os_ymm); !why.empty()) return why;
  return platform::lacks(f.vpclmulqdq, "VPCLMULQDQ");
}

// The VPCLMULQDQ flag is the same for both wide forms, so the AVX-512F and os_zmm test is what
// separates this gate from the 256-bit one.
std::string gate_vpclmul512(const platform::Features& f) {
  if (std::string why = platform::lacks(f.avx512f, "AVX-512F", f.os_zmm); !why.empty()) return why;
  return platform::lacks(f.vpclmulqdq, "VPCLMULQDQ");
}

// Adapts run_blocks to the signature a descriptor's pass needs; the wrappers differ only in the
// kernel.
void pass_pclmul(unsigned seed, const Fault* fault, Result& out) {
  run_blocks(&clmul_pass, seed, kClmulBlocks, fault, out);
}
void pass_vpclmul(unsigned seed, const Fault* fault, Result& out) {
  run_blocks(&clmul_vpclmul_pass, seed, kClmulBlocks, fault, out);
}
void pass_vpclmul512(unsigned seed, const Fault* fault, Result& out) {
  run_blocks(&clmul_vpclmul512_pass, seed, kClmulBlocks, fault, out);
}

} // namespace

// A const object at namespace scope has internal linkage by default; declaring these extern first
// lets other files link to them.
extern const Descriptor clmul_check, clmul_vpclmul_check, clmul_vpclmul512_check;
const Descriptor clmul_check{.name = "clmul",
                             .unit = "clmul",
                             .references = kFromModel,
                             .gate = gate_pclmul,
                             .seeds = kBlockSeeds,
                             .results = kCheckpoints * kClmulBlocks * kClmulBlockResults,
                             .result_bits = 128,
                             .pass = &pass_pclmul,
                             .reference = kClmulReferences,
                             .covers = "pclmulqdq, all four halves of 64 x 64 -> 128-bit carry-less products"};
// Results count registers, not products: two streams a register leave two registers of four
// selections, 8 results a block, so fault op 9 is block 1, result 1.
const Descriptor clmul_vpclmul_check{.name = "clmul-vpclmul",
                                     .unit = "clmul",
                                     .references = kFromModel,
                                     .gate = gate_vpclmul,
                                     .seeds = kBlockSeeds,
                                     .results = kCheckpoints * kClmulBlocks * kVpclmulBlockResults,
                                     .result_bits = 256,
                                     .pass = &pass_vpclmul,
                                     .reference = kClmulReferences,
                                     .covers = "256-bit vpclmulqdq, two carry-less products at once"};

// One register holds all four streams, so a block has 4 results and op 9 is block 2, result 1.
const Descriptor clmul_vpclmul512_check{.name = "clmul-vpclmul512",
                                        .unit = "clmul",
                                        .references = kFromModel,
                                        .gate = gate_vpclmul512,
                                        .seeds = kBlockSeeds,
                                        .results = kCheckpoints * kClmulBlocks * kVpclmul512BlockResults,
                                        .result_bits = 512,
                                        .pass = &pass_vpclmul512,
                                        .reference = kClmulReferences,
                                        .covers = "512-bit vpclmulqdq, four carry-less products at once"};

} // namespace kxstress::check
