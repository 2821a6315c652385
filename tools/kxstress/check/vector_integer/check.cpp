#include "check/baseline.h"

// The vector-integer checks: 8-, 16- and 32-bit lane arithmetic,
// saturation, multiplies, compares, pshufb, packs, unpacks, blends and
// shifts on 128-bit registers (pass_sse41.cpp) and on 256-bit
// ones with AVX2's variable shifts and gathers (pass_avx2.cpp),
// against references pinned from the element-by-element model.
// Each result folds into a digest slot (check/block_pass.h), so a wrong
// bit changes the checkpoint. Model:
// tests/check/vector_integer/vector_integer_model.c.
#include "check/block_pass.h"
#include "check/descriptor.h"
#include "check/vector_integer/references.h"

namespace kxstress::check {
namespace {

std::string gate_sse41(const platform::Features& f) {
  if (std::string why = platform::lacks(f.ssse3, "SSSE3"); !why.empty()) return why;
  return platform::lacks(f.sse41, "SSE4.1");
}
std::string gate_avx2(const platform::Features& f) { return platform::lacks(f.avx2, "AVX2", f.os_ymm); }

void pass_sse41(unsigned seed, const Fault* fault, Result& out) {
  run_blocks(&vector_integer_sse41_pass, seed, kVectorIntegerSteps, fault, out);
}
void pass_avx2(unsigned seed, const Fault* fault, Result& out) {
  run_blocks(&vector_integer_avx2_pass, seed, kVectorIntegerSteps, fault, out);
}

} // namespace

extern const Descriptor vector_integer_sse41_check, vector_integer_avx2_check;
const Descriptor vector_integer_sse41_check{.name = "vector-integer-sse41",
                                            .unit = "vector-integer",
                                            .references = kFromModel,
                                            .gate = gate_sse41,
                                            .seeds = kBlockSeeds,
                                            .results = kCheckpoints * kVectorIntegerSteps * kVectorIntegerResults,
                                            .result_bits = 128,
                                            .pass = &pass_sse41,
                                            .reference = kVectorIntegerSse41References,
                                            .covers =
                                                "128-bit integer lanes: add, sub, saturation, pmullw, pmulld, pmuludq, "
                                                "pmaddwd, compares, pshufb, packs, unpacks, blends, shifts"};
const Descriptor vector_integer_avx2_check{
    .name = "vector-integer-avx2",
    .unit = "vector-integer",
    .references = kFromModel,
    .gate = gate_avx2,
    .seeds = kBlockSeeds,
    .results = kCheckpoints * kVectorIntegerSteps * kVectorIntegerAvx2Results,
    .result_bits = 256,
    .pass = &pass_avx2,
    .reference = kVectorIntegerAvx2References,
    .covers = "256-bit integer lanes as vector-integer-sse41, with variable shifts and gathers"};

} // namespace kxstress::check
