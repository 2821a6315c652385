#include "check/baseline.h"

// The one list of checks, and the entry point that runs a pass of any of
// them. Adding a check: its own folder check/<unit>/ (check.cpp, its passes,
// references.h), one line in the list below, and its CMake lines.
#include "check/catalogue.h"

#include <xmmintrin.h>

#include "check/digest.h"
#include "check/kinds.h"

namespace kxstress::check {

// Each defined in its unit folder's check.cpp (check_<unit>.cpp in sse/ and
// crypto/); one line each, grouped by unit.
// clang-format off
extern const Descriptor sse2_check, avx_check, avx_fma_check, avx2_check, avx512_check;
extern const Descriptor fp64_sse2_check, fp64_avx_check, fp64_avx2_check, fp64_avx512_check;
extern const Descriptor divide_sqrt_check;
extern const Descriptor conversion_check;
extern const Descriptor fp_flags_check;
extern const Descriptor x87_check, x87_transcendental_check;
extern const Descriptor memory_check;
extern const Descriptor aes_check, aes_vaes_check, aes_vaes512_check;
extern const Descriptor clmul_check, clmul_vpclmul_check, clmul_vpclmul512_check;
extern const Descriptor crc32_check;
extern const Descriptor sha_check;
extern const Descriptor vector_integer_sse41_check, vector_integer_avx2_check;
extern const Descriptor avx512_extended_check, avx512_vnni_check, avx512_bf16_check;
extern const Descriptor integer_check, integer_adx_check;
extern const Descriptor bits_bsf_bsr_check, bits_popcnt_check, bits_lzcnt_check, bits_bmi1_check, bits_bmi2_check;
extern const Descriptor string_check;
extern const Descriptor coherence_check;

const std::vector<const Descriptor*>& catalogue() {
  static const std::vector<const Descriptor*> list = {
      // fp32-vector
      &sse2_check,
      &avx_check,
      &avx_fma_check,
      &avx2_check,
      &avx512_check,
      // fp64
      &fp64_sse2_check,
      &fp64_avx_check,
      &fp64_avx2_check,
      &fp64_avx512_check,
      // divide-sqrt
      &divide_sqrt_check,
      // conversion
      &conversion_check,
      // fp-flags
      &fp_flags_check,
      // x87
      &x87_check,
      &x87_transcendental_check,
      // memory
      &memory_check,
      // integer
      &integer_check,
      &integer_adx_check,
      // bit-manipulation
      &bits_bsf_bsr_check,
      &bits_popcnt_check,
      &bits_lzcnt_check,
      &bits_bmi1_check,
      &bits_bmi2_check,
      // aes
      &aes_check,
      &aes_vaes_check,
      &aes_vaes512_check,
      // clmul
      &clmul_check,
      &clmul_vpclmul_check,
      &clmul_vpclmul512_check,
      // crc32
      &crc32_check,
      // sha
      &sha_check,
      // vector-integer
      &vector_integer_sse41_check,
      &vector_integer_avx2_check,
      // avx512-extended
      &avx512_extended_check,
      &avx512_vnni_check,
      &avx512_bf16_check,
      // string
      &string_check,
      // coherence
      &coherence_check,
  };
  return list;
}
// clang-format on

const Descriptor* find(std::string_view name) {
  for (const Descriptor* d : catalogue())
    if (name == d->name) return d;
  return nullptr;
}

const Reference* references_of(const Descriptor& d, const platform::Features& f) {
  if (d.vendor_reference != nullptr) return d.vendor_reference(f);
  return d.reference;
}

unsigned first_bad_checkpoint(const Reference& ref, const Result& r) {
  for (unsigned c = 0; c < kCheckpoints; ++c)
    if (r.checkpoints[c] != ref.checkpoints[c]) return c;
  return kCheckpoints;
}

Result run_pass(const Descriptor& d, unsigned seed, const Fault* fault) {
  Result r;
  if (!d.gate(platform::features()).empty()) return r;
#ifndef KXSTRESS_INJECTION
  fault = nullptr; // what ships cannot corrupt a pass
#endif
  const uint32_t saved = _mm_getcsr();
  uint16_t saved_fpu = 0;
  __asm__ volatile("fnstcw %0" : "=m"(saved_fpu));
  const uint16_t pass_fpu = 0x037F; // all x87 exceptions masked, 64-bit precision, round to nearest
  __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(pass_fpu));
  _mm_setcsr(kPassMxcsr);
  r.ran = true;
  d.pass(seed % d.seeds, fault, r);
  _mm_setcsr(saved);
  __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(saved_fpu));
  if (r.ran) r.digest = reduce(r.checkpoints.data(), kCheckpoints);
  return r;
}

#ifndef KXSTRESS_INJECTION
const Fault* injected_fault(const Descriptor&, unsigned) { return nullptr; }
#endif

} // namespace kxstress::check
