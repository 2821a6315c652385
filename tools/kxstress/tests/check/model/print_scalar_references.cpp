// Prints the general-purpose-register checks' reference tables from the
// models, for check/integer/, bits/, string/ and coherence/references.h
// (each table named as there): the pinned references come from here, never
// from the passes.
#include <cstdio>
#include <cstring>

#include "check/coherence/coherence.h"
#include "check/scalar_check.h"
#include "model/scalar_model.h"

namespace {

using namespace kxstress::check;

// Picks the model by the check's descriptor name, compared whole, so integer does not catch
// integer-adx. A name with no model ends the program with status 1 rather than leaving a gap in
// the table; by then main has already printed that array's opening line.
check_model::Outcome model_of(const ScalarCheck& c, unsigned seed) {
  const uint64_t s = seed_word(c.seed_base, seed);
  const char* name = c.descriptor->name;
  if (std::strcmp(name, "integer") == 0) return check_model::integer_pass(s, c.steps);
  if (std::strcmp(name, "integer-adx") == 0) return check_model::integer_adx_pass(s, c.steps);
  if (std::strcmp(name, "string") == 0) return check_model::string_pass(s, c.steps);
  if (std::strcmp(name, "bits-bsf-bsr") == 0) return check_model::bsf_bsr_pass(s, c.steps);
  if (std::strcmp(name, "bits-popcnt") == 0) return check_model::popcnt_pass(s, c.steps);
  if (std::strcmp(name, "bits-lzcnt") == 0) return check_model::lzcnt_pass(s, c.steps);
  if (std::strcmp(name, "bits-bmi1") == 0) return check_model::bmi1_pass(s, c.steps);
  if (std::strcmp(name, "bits-bmi2") == 0) return check_model::bmi2_pass(s, c.steps);
  std::fprintf(stderr, "no model for %s\n", name);
  std::exit(1);
}

// Takes the same names as model_of, and a new check needs a line in both. The ? is printed for an
// unknown name just before model_of ends the run on it.
const char* array_of(const char* name) {
  if (std::strcmp(name, "integer") == 0) return "kIntegerReferences";
  if (std::strcmp(name, "integer-adx") == 0) return "kIntegerAdxReferences";
  if (std::strcmp(name, "string") == 0) return "kStringReferences";
  if (std::strcmp(name, "bits-bsf-bsr") == 0) return "kBitsBsfBsrReferences";
  if (std::strcmp(name, "bits-popcnt") == 0) return "kBitsPopcntReferences";
  if (std::strcmp(name, "bits-lzcnt") == 0) return "kBitsLzcntReferences";
  if (std::strcmp(name, "bits-bmi1") == 0) return "kBitsBmi1References";
  if (std::strcmp(name, "bits-bmi2") == 0) return "kBitsBmi2References";
  return "?";
}

} // namespace

int main() {
  // The range holds pointers to checks, hence the second dereference. Tables come out in the
  // range's order, which makes no difference to their use because each array carries its own name.
  for (auto* it = scalar_checks_begin(); it != scalar_checks_end(); ++it) {
    const ScalarCheck* c = *it;
    std::printf("\ninline constexpr Reference %s[16] = {\n", array_of(c->descriptor->name));
    for (unsigned k = 0; k < kScalarSeeds; ++k) {
      const check_model::Outcome o = model_of(*c, k);
      std::printf("    {0x%016llXull, // %s seed %u\n     {", static_cast<unsigned long long>(o.digest),
                  c->descriptor->name, k);
      for (unsigned i = 0; i < 16; ++i)
        std::printf("0x%016llXull%s", static_cast<unsigned long long>(o.checkpoints[i]),
                    i == 15 ? "}},\n" : (i % 4 == 3 ? ",\n      " : ", "));
    }
    std::printf("};\n");
  }
  std::printf(
      "\n// Groups of one, two and three members.\ninline constexpr Reference kCoherenceReferences[3][16] = {\n");
  // The groups are counted from 1, so the row for m members has index m - 1: two members are
  // kCoherenceReferences[1]. The printed first dimension of 3 has to cover kCoherenceMaxMembers.
  for (unsigned m = 1; m <= kCoherenceMaxMembers; ++m) {
    std::printf("    {\n");
    for (unsigned k = 0; k < kScalarSeeds; ++k) {
      // Every group size uses the same seeds, coherence_seed(k), so the rows differ by the number
      // of members alone.
      const check_model::Outcome o = check_model::coherence_pass(coherence_seed(k), m, kCoherenceIterations);
      std::printf("        {0x%016llXull, // %u member%s, seed %u\n         {",
                  static_cast<unsigned long long>(o.digest), m, m == 1 ? "" : "s", k);
      for (unsigned i = 0; i < 16; ++i)
        std::printf("0x%016llXull%s", static_cast<unsigned long long>(o.checkpoints[i]),
                    i == 15 ? "}},\n" : (i % 4 == 3 ? ",\n          " : ", "));
    }
    std::printf("    },\n");
  }
  std::printf("};\n");
}
