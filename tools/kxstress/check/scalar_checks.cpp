#include "check/baseline.h"

// The table of general-purpose-register checks and their gates.
#include "check/scalar_checks.h"

#include <cpuid.h>

#include "check/digest.h"
#include "check/scalar_references.h"

namespace kxstress::check {
namespace {

struct Cpuid {
  unsigned a = 0, b = 0, c = 0, d = 0;
};
Cpuid cpuid(unsigned leaf, unsigned sub = 0) {
  Cpuid r;
  if (!__get_cpuid_count(leaf, sub, &r.a, &r.b, &r.c, &r.d)) r = {};
  return r;
}

std::string always() { return ""; }
std::string adx_gate() {
  const Cpuid l7 = cpuid(7);
  if ((l7.b & bit_ADX) == 0) return "processor lacks ADX";
  if ((l7.b & bit_BMI2) == 0) return "processor lacks BMI2";
  return "";
}

// About 2 ms a pass on one core of the development machine (Zen 3, 2026).
const ScalarCheck kInteger{"integer", "integer",           &always,       0x1E7E6E5000000000ull,
                           400,       kIntegerStepResults, &integer_pass, kIntegerReferences};
const ScalarCheck kIntegerAdx{"integer-adx", "integer",       &adx_gate,         0xAD0C0A5500000000ull,
                              1200,          kAdxStepResults, &integer_adx_pass, kIntegerAdxReferences};

const ScalarCheck kString{"string", "string",           &always,      0x5791B6C0DE000000ull,
                          16,       kStringStepResults, &string_pass, kStringReferences};

} // namespace

uint64_t seed_word(uint64_t base, unsigned k) { return mix64(base + k); }

const ScalarCheck& integer_check() { return kInteger; }
const ScalarCheck& integer_adx_check() { return kIntegerAdx; }
const ScalarCheck& string_check() { return kString; }

const std::vector<const ScalarCheck*>& scalar_checks() {
  static const std::vector<const ScalarCheck*> all = {&kInteger, &kIntegerAdx, &kString};
  return all;
}

Result run_scalar(const ScalarCheck& c, unsigned seed, uint64_t steps, const ScalarFault* fault) {
  Result r;
  if (!c.gate().empty() || c.pass == nullptr || seed >= kScalarSeeds) return r;
#ifndef KXSTRESS_INJECTION
  fault = nullptr; // what ships cannot corrupt a pass
#endif
  ScalarPass p{seed_word(c.seed_base, seed), steps, fault, {}};
  c.pass(p);
  for (unsigned i = 0; i < kCheckpoints; ++i) r.checkpoints[i] = p.checkpoints[i];
  r.digest = reduce(r.checkpoints.data(), kCheckpoints);
  r.ran = true;
  return r;
}

} // namespace kxstress::check
