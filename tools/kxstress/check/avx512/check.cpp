#include "check/baseline.h"

// The avx512-extended checks: AVX-512 beyond F (pass_avx512.cpp: masks,
// BW, DQ, VL, compress and expand, vpternlog, vpermt2, gathers, scatters)
// AVX-512 VNNI's dot products (pass_vnni_avx512.cpp) and AVX-512 BF16's
// conversions and dot product (pass_bf16_avx512.cpp), against references pinned
// from the element-by-element model. The passes are also built over SIMDe
// for the tests and the bench on processors without AVX-512.
// A wrong bit of any result changes its 512-bit digest slot and so the
// checkpoint (avx512/pass.h). Models: tests/check/avx512/avx512_model.c and
// bf16_model.c.
#include "check/avx512/references.h"
#include "check/block_pass.h"
#include "check/descriptor.h"

namespace kxstress::check {
namespace {

std::string gate_extended(const platform::Features& f) {
  if (std::string why = platform::lacks(f.avx512f, "AVX-512F", f.os_zmm); !why.empty()) return why;
  if (!f.avx512bw) return "processor lacks AVX-512BW";
  if (!f.avx512dq) return "processor lacks AVX-512DQ";
  return platform::lacks(f.avx512vl, "AVX-512VL");
}

std::string gate_vnni(const platform::Features& f) {
  if (std::string why = platform::lacks(f.avx512f, "AVX-512F", f.os_zmm); !why.empty()) return why;
  return platform::lacks(f.avx512vnni, "AVX-512 VNNI");
}

std::string gate_bf16(const platform::Features& f) {
  if (std::string why = platform::lacks(f.avx512f, "AVX-512F", f.os_zmm); !why.empty()) return why;
  return platform::lacks(f.avx512bf16, "AVX-512 BF16");
}

void pass_extended(unsigned seed, const Fault* fault, Result& out) {
  run_blocks(&avx512_extended_pass, seed, kAvx512ExtendedSteps, fault, out);
}
void pass_vnni(unsigned seed, const Fault* fault, Result& out) {
  run_blocks(&avx512_vnni_pass, seed, kAvx512VnniSteps, fault, out);
}
void pass_bf16(unsigned seed, const Fault* fault, Result& out) {
  run_blocks(&avx512_bf16_pass, seed, kAvx512Bf16Steps, fault, out);
}

} // namespace

extern const Descriptor avx512_extended_check, avx512_vnni_check, avx512_bf16_check;
const Descriptor avx512_extended_check{.name = "avx512-extended",
                                       .unit = "avx512-extended",
                                       .references = kFromModel,
                                       .gate = gate_extended,
                                       .seeds = kBlockSeeds,
                                       .results = kCheckpoints * kAvx512ExtendedSteps * kAvx512ExtendedResults,
                                       .result_bits = 512,
                                       .pass = &pass_extended,
                                       .reference = kAvx512ExtendedReferences,
                                       .covers = "mask registers, merging and zeroing, BW, DQ and VL forms, compress, "
                                                 "expand, vpternlog, vpermt2, gathers, scatters"};
const Descriptor avx512_vnni_check{.name = "avx512-vnni",
                                   .unit = "avx512-extended",
                                   .references = kFromModel,
                                   .gate = gate_vnni,
                                   .seeds = kBlockSeeds,
                                   .results = kCheckpoints * kAvx512VnniSteps * kAvx512VnniResults,
                                   .result_bits = 512,
                                   .pass = &pass_vnni,
                                   .reference = kAvx512VnniReferences,
                                   .covers = "vpdpbusd(s), vpdpwssd(s), merging and zeroing"};
// The model follows Intel's manual for vdpbf16ps (the order of its two
// additions, which designs may not share). An AMD Zen 5 (family 1Ah) gave
// the model's every reference: its table is pinned there. On any other
// processor none is known, and BF16 is judged by agreement across CPUs, so
// a correct machine is never failed on the model's word.
const Reference* bf16_vendor_references(const platform::Features& f) {
  return f.vendor == "AuthenticAMD" && f.family == 0x1A ? kAvx512Bf16References : nullptr;
}

const Descriptor avx512_bf16_check{.name = "avx512-bf16",
                                   .unit = "avx512-extended",
                                   .references = kFromVendor,
                                   .gate = gate_bf16,
                                   .seeds = kBlockSeeds,
                                   .results = kCheckpoints * kAvx512Bf16Steps * kAvx512Bf16Results,
                                   .result_bits = 512,
                                   .pass = &pass_bf16,
                                   .reference = nullptr,
                                   .vendor_reference = &bf16_vendor_references,
                                   .covers = "vcvtne2ps2bf16, vcvtneps2bf16, vdpbf16ps, merging and zeroing"};

} // namespace kxstress::check
