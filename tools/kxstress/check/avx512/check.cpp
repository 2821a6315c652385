#include "check/baseline.h"

// The avx512-extended checks: AVX-512 beyond F (extended_avx512.cpp: masks,
// BW, DQ, VL, compress and expand, vpternlog, vpermt2, gathers, scatters)
// AVX-512 VNNI's dot products (vnni_avx512.cpp) and AVX-512 BF16's
// conversions and dot product (bf16_avx512.cpp), against references pinned
// from the element-by-element model. The passes are also built over SIMDe
// for the tests and the bench on processors without AVX-512.
#include "check/block_check.h"
#include "check/crc32/references.h"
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
const Descriptor avx512_extended_check{"avx512-extended",
                                       "avx512-extended",
                                       kFromModel,
                                       gate_extended,
                                       kBlockSeeds,
                                       kCheckpoints* kAvx512ExtendedSteps* kAvx512ExtendedResults,
                                       512,
                                       &pass_extended,
                                       kAvx512ExtendedReferences,
                                       nullptr,
                                       0,
                                       "mask registers, merging and zeroing, BW, DQ and VL forms, compress, expand, "
                                       "vpternlog, vpermt2, gathers, scatters"};
const Descriptor avx512_vnni_check{"avx512-vnni",
                                   "avx512-extended",
                                   kFromModel,
                                   gate_vnni,
                                   kBlockSeeds,
                                   kCheckpoints* kAvx512VnniSteps* kAvx512VnniResults,
                                   512,
                                   &pass_vnni,
                                   kAvx512VnniReferences,
                                   nullptr,
                                   0,
                                   "vpdpbusd(s), vpdpwssd(s), merging and zeroing"};
// The model follows Intel's manual for vdpbf16ps (the order of its two
// additions, which designs may not share). An AMD Zen 5 (family 1Ah) gave
// the model's every reference: its table is pinned there. On any other
// processor none is known, and BF16 is judged by agreement across CPUs, so
// a correct machine is never failed on the model's word.
const Reference* bf16_vendor_references(const platform::Features& f) {
  return f.vendor == "AuthenticAMD" && f.family == 0x1A ? kAvx512Bf16References : nullptr;
}

const Descriptor avx512_bf16_check{"avx512-bf16",
                                   "avx512-extended",
                                   kFromVendor,
                                   gate_bf16,
                                   kBlockSeeds,
                                   kCheckpoints* kAvx512Bf16Steps* kAvx512Bf16Results,
                                   512,
                                   &pass_bf16,
                                   nullptr,
                                   &bf16_vendor_references,
                                   0,
                                   "vcvtne2ps2bf16, vcvtneps2bf16, vdpbf16ps, merging and zeroing"};

} // namespace kxstress::check
