/*
 * Ties each check's gate, pass and reference table together in one constant descriptor. A gate
 * answers with the reason the processor cannot run the pass, and an empty string means it can. The
 * pass hands its kernel and step count to run_blocks, and the same step constant sizes the
 * descriptor's result total, so the two stay in agreement.
 */
#include "check/baseline.h"

// The avx512-extended checks: AVX-512 beyond F (extended_avx512.cpp: masks,
// BW, DQ, VL, compress and expand, vpternlog, vpermt2, gathers, scatters)
// and AVX-512 VNNI's dot products (vnni_avx512.cpp), against references
// pinned from the element-by-element model. Both passes are also built over
// SIMDe for the tests and the bench on processors without AVX-512.
#include "check/block_check.h"
#include "check/block_references.h"
#include "check/descriptor.h"

namespace kxstress::check {
namespace {

// The first missing feature is the one reported: with F and BW present but DQ and VL absent, the
// answer names DQ alone. F comes first, together with the system's support for zmm state.
std::string gate_extended(const platform::Features& f) {
  if (std::string why = platform::lacks(f.avx512f, "AVX-512F", f.os_zmm); !why.empty()) return why;
  if (!f.avx512bw) return "processor lacks AVX-512BW";
  if (!f.avx512dq) return "processor lacks AVX-512DQ";
  return platform::lacks(f.avx512vl, "AVX-512VL");
}

// The dot products use 512-bit forms and a 16-bit mask, which F and VNNI provide, so BW, DQ and VL
// are not asked for.
std::string gate_vnni(const platform::Features& f) {
  if (std::string why = platform::lacks(f.avx512f, "AVX-512F", f.os_zmm); !why.empty()) return why;
  return platform::lacks(f.avx512vnni, "AVX-512 VNNI");
}

void pass_extended(unsigned seed, const Fault* fault, Result& out) {
  run_blocks(&avx512_extended_pass, seed, kAvx512ExtendedSteps, fault, out);
}
void pass_vnni(unsigned seed, const Fault* fault, Result& out) {
  run_blocks(&avx512_vnni_pass, seed, kAvx512VnniSteps, fault, out);
}

} // namespace

// A namespace-scope const has internal linkage unless first declared extern; without this line
// other files could not link to the descriptors.
extern const Descriptor avx512_extended_check, avx512_vnni_check;
// The values are positional and must keep the order of Descriptor's members; nullptr and 0 hold
// the places before the coverage text.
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

} // namespace kxstress::check
