// Prints the pinned references from the models: the digests come from
// here, never from the passes. Every seed of every check.
//   kxstress_print_references [fp32|memory|fp64|...]   (fp32: the table of
//   check/fp32_vector/references.h, memory: check/memory/references.h's)
#include <cstdio>
#include <cstring>

#include "check/fp64/fp64.h"
#include "check/kinds.h"
#include "check/sse/conversion.h"
#include "check/sse/divide_sqrt.h"
#include "check/sse/fp_flags.h"
#include "check/x87/x87.h"
#include "fp64/fp64_model.h"
#include "model/check_model.h"
#include "sse/conversion_model.h"
#include "sse/divide_sqrt_model.h"
#include "sse/fp_flags_model.h"
#include "x87/x87_model.h"

namespace {

// Prints one seed's entry, digest first, then the checkpoints four to a line; c = 15 closes the
// list and the entry together. The seed number appears only in the printed comment, so callers
// must go through the seeds in order from 0.
void print_reference(const check_model::Outcome& o, unsigned seed) {
  std::printf("        {0x%016llXull, // seed %u\n         {", static_cast<unsigned long long>(o.digest), seed);
  for (unsigned c = 0; c < 16; ++c)
    std::printf("0x%016llXull%s", static_cast<unsigned long long>(o.checkpoints[c]),
                c == 15 ? "}},\n" : (c % 4 == 3 ? ",\n          " : ", "));
}

int fp64() {
  using namespace kxstress::check;
  // lanes and fused go to the model, where fused replaces the first product of each group, and the
  // scalar chain's first, by a fused multiply-add. id goes only to fp64_seed, to choose the
  // starting seeds.
  struct Width {
    const char* name;
    unsigned lanes, id;
    bool fused;
  };
  // The position here is the table's first index, so the order matters and the 4 in the printed
  // declaration must match the number of entries. The avx and avx2 entries have four lanes each
  // but differ in fused and id.
  const Width widths[] = {
      {"fp64-sse2", 2, 2, false}, {"fp64-avx", 4, 4, false}, {"fp64-avx2", 4, 5, true}, {"fp64-avx512", 8, 8, true}};
  std::printf("inline constexpr Reference kFp64References[4][kFp64Seeds] = {\n");
  for (const Width& w : widths) {
    std::printf("    {\n        // %s\n", w.name);
    for (unsigned s = 0; s < kFp64Seeds; ++s)
      print_reference(check_model::fp64_pass(w.lanes, w.fused, fp64_seed(w.id, s), kFp64Steps), s);
    std::printf("    },\n");
  }
  std::printf("};\n");
  return 0;
}

// There are no widths here, so the table has a single index, the seed number. The entries keep the
// deeper indent of print_reference, which only affects layout.
int x87() {
  using namespace kxstress::check;
  std::printf("inline constexpr Reference kX87References[kX87Seeds] = {\n");
  for (unsigned s = 0; s < kX87Seeds; ++s) print_reference(check_model::x87_pass(x87_seed(s), kX87Steps), s);
  std::printf("};\n");
  return 0;
}

int divide_sqrt() {
  using namespace kxstress::check;
  std::printf("inline constexpr Reference kDivideSqrtReferences[kDivideSqrtSeeds] = {\n");
  for (unsigned s = 0; s < kDivideSqrtSeeds; ++s)
    print_reference(check_model::divide_sqrt_pass(divide_sqrt_seed(s), kDivideSqrtSteps), s);
  std::printf("};\n");
  return 0;
}

// kConversionSteps is the number of steps per checkpoint, so each entry takes 16 times that many
// steps of the model.
int conversion() {
  using namespace kxstress::check;
  std::printf("inline constexpr Reference kConversionReferences[kConversionSeeds] = {\n");
  for (unsigned s = 0; s < kConversionSeeds; ++s)
    print_reference(check_model::conversion_pass(conversion_seed(s), kConversionSteps), s);
  std::printf("};\n");
  return 0;
}

int fp_flags() {
  using namespace kxstress::check;
  std::printf("inline constexpr Reference kFpFlagsReferences[kFpFlagsSeeds] = {\n");
  for (unsigned s = 0; s < kFpFlagsSeeds; ++s)
    print_reference(check_model::fp_flags_pass(fp_flags_seed(s), kFpFlagsSteps), s);
  std::printf("};\n");
  return 0;
}

} // namespace

// Each run prints one table to standard output. The comparisons take the whole name, and anything
// they do not match, like a run with no argument, ends at the fp32 table at the bottom.
int main(int argc, char** argv) {
  using namespace kxstress::check;
  const char* family = argc > 1 ? argv[1] : "fp32";
  if (std::strcmp(family, "fp64") == 0) return fp64();
  if (std::strcmp(family, "x87") == 0) return x87();
  if (std::strcmp(family, "divide-sqrt") == 0) return divide_sqrt();
  if (std::strcmp(family, "conversion") == 0) return conversion();
  if (std::strcmp(family, "fp-flags") == 0) return fp_flags();
  const bool memory = std::strcmp(family, "memory") == 0;
  if (memory) {
    std::printf("inline constexpr Reference kMemoryReferences[kSeeds] = {\n");
    for (unsigned s = 0; s < kSeeds; ++s) {
      const check_model::Outcome o = check_model::memory_pass(pass_size(Kind::Memory), seed_of(Kind::Memory, s));
      std::printf("    {0x%016llXull, // seed %u\n     {", static_cast<unsigned long long>(o.digest), s);
      for (unsigned c = 0; c < 16; ++c)
        std::printf("0x%016llXull%s", static_cast<unsigned long long>(o.checkpoints[c]),
                    c == 15 ? "}},\n" : (c % 4 == 3 ? ",\n      " : ", "));
    }
    std::printf("};\n");
    return 0;
  }
  // The first index has to cover the kinds all() gives apart from Memory, in that order.
  std::printf("inline constexpr Reference kFp32VectorReferences[5][kSeeds] = {\n");
  for (const Info& i : all()) {
    if (i.kind == Kind::Memory) continue;
    // Lanes are 32-bit floats: 4 in a 128-bit register, 8 in 256 bits, 16 in 512. Kinds not named
    // here get 8.
    const unsigned lanes = i.kind == Kind::Sse2 ? 4 : i.kind == Kind::Avx512 ? 16 : 8;
    const bool fused = i.kind == Kind::AvxFma || i.kind == Kind::Avx2 || i.kind == Kind::Avx512;
    std::printf("    {\n        // %s\n", i.name);
    for (unsigned s = 0; s < kSeeds; ++s) {
      const uint64_t seed = seed_of(i.kind, s);
      const check_model::Outcome o = check_model::vector_pass(lanes, fused, seed, pass_size(i.kind));
      std::printf("        {0x%016llXull, // seed %u\n         {", static_cast<unsigned long long>(o.digest), s);
      for (unsigned c = 0; c < 16; ++c)
        std::printf("0x%016llXull%s", static_cast<unsigned long long>(o.checkpoints[c]),
                    c == 15 ? "}},\n" : (c % 4 == 3 ? ",\n          " : ", "));
    }
    std::printf("    },\n");
  }
  std::printf("};\n");
}
