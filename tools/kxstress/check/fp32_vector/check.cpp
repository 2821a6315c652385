#include "check/baseline.h"

// The fp32-vector checks (sse2, avx, avx-fma, avx2, avx512): eight float
// chains of multiplies and adds (or fused multiply-adds) beside integer,
// permute and logic lanes, written once in pass.h over an operations type
// and instantiated in one pass_<isa>.cpp per instruction set. Every result
// folds into 64-bit digest slots; a flipped bit of any lane changes the
// slot it folds into and so the checkpoint and the digest. The model is
// tests/check/model/check_model.cpp; references.h is printed from it
// (print_references fp32).
#include "check/catalogue.h"
#include "check/fp32_vector/references.h"
#include "check/kinds.h"

namespace kxstress::check {
namespace {

std::string gate_sse2(const platform::Features& f) { return platform::lacks(f.sse2, "SSE2"); }
std::string gate_avx(const platform::Features& f) { return platform::lacks(f.avx, "AVX", f.os_ymm); }
std::string gate_avx_fma(const platform::Features& f) {
  if (std::string why = gate_avx(f); !why.empty()) return why;
  return f.fma ? "" : "processor has AVX but lacks FMA";
}
std::string gate_avx2(const platform::Features& f) {
  if (std::string why = platform::lacks(f.avx2, "AVX2", f.os_ymm); !why.empty()) return why;
  return f.fma ? "" : "processor has AVX2 but lacks FMA";
}
std::string gate_avx512(const platform::Features& f) { return platform::lacks(f.avx512f, "AVX-512F", f.os_zmm); }

template <Kind K> void pass_of(unsigned seed, const Fault* fault, Result& out) { run_kind_pass(K, seed, fault, out); }

// Results of a pass of `steps` steps per checkpoint (the range of Fault::op).
constexpr uint64_t results_for(uint64_t steps, bool fused) {
  return kCheckpoints * steps * (fused ? kStepResultsFused : kStepResultsPlain);
}

constexpr const char* kVectorCovers = "float multiply, add (and fused multiply-add), lane permutes, logic";

} // namespace

// Declared in check/catalogue.cpp's list. The steps per checkpoint are the
// shapes' in check/kinds.cpp.
extern const Descriptor sse2_check, avx_check, avx_fma_check, avx2_check, avx512_check;

const Descriptor sse2_check{.name = "sse2",
                            .unit = "fp32-vector",
                            .references = kFromModel,
                            .gate = gate_sse2,
                            .seeds = kSeeds,
                            .results = results_for(120000, false),
                            .result_bits = 32 * 4,
                            .pass = &pass_of<Kind::Sse2>,
                            .reference = kFp32VectorReferences[static_cast<unsigned>(Kind::Sse2)],
                            .covers = kVectorCovers};
const Descriptor avx_check{.name = "avx",
                           .unit = "fp32-vector",
                           .references = kFromModel,
                           .gate = gate_avx,
                           .seeds = kSeeds,
                           .results = results_for(50000, false),
                           .result_bits = 32 * 8,
                           .pass = &pass_of<Kind::Avx>,
                           .reference = kFp32VectorReferences[static_cast<unsigned>(Kind::Avx)],
                           .covers = kVectorCovers};
const Descriptor avx_fma_check{.name = "avx-fma",
                               .unit = "fp32-vector",
                               .references = kFromModel,
                               .gate = gate_avx_fma,
                               .seeds = kSeeds,
                               .results = results_for(60000, true),
                               .result_bits = 32 * 8,
                               .pass = &pass_of<Kind::AvxFma>,
                               .reference = kFp32VectorReferences[static_cast<unsigned>(Kind::AvxFma)],
                               .covers = kVectorCovers};
const Descriptor avx2_check{.name = "avx2",
                            .unit = "fp32-vector",
                            .references = kFromModel,
                            .gate = gate_avx2,
                            .seeds = kSeeds,
                            .results = results_for(120000, true),
                            .result_bits = 32 * 8,
                            .pass = &pass_of<Kind::Avx2>,
                            .reference = kFp32VectorReferences[static_cast<unsigned>(Kind::Avx2)],
                            .covers = kVectorCovers};
const Descriptor avx512_check{.name = "avx512",
                              .unit = "fp32-vector",
                              .references = kFromModel,
                              .gate = gate_avx512,
                              .seeds = kSeeds,
                              .results = results_for(100000, true),
                              .result_bits = 32 * 16,
                              .pass = &pass_of<Kind::Avx512>,
                              .reference = kFp32VectorReferences[static_cast<unsigned>(Kind::Avx512)],
                              .covers = kVectorCovers};

} // namespace kxstress::check
