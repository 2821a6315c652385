// Prints check/references.h from the scalar model: the pinned digests come
// from here, never from the vector code. Every seed of every check.
#include <cstdio>

#include "check/internal.h"
#include "check_model.h"

int main() {
  using namespace kxstress::check;
  std::printf("inline constexpr Reference kReferences[6][kSeeds] = {\n");
  for (const Info& i : all()) {
    const bool memory = i.kind == Kind::Memory;
    const unsigned lanes = i.kind == Kind::Sse2 ? 4 : i.kind == Kind::Avx512 ? 16 : 8;
    const bool fused = i.kind == Kind::AvxFma || i.kind == Kind::Avx2 || i.kind == Kind::Avx512;
    std::printf("    {\n        // %s\n", i.name);
    for (unsigned s = 0; s < kSeeds; ++s) {
      const uint64_t seed = seed_of(i.kind, s);
      const check_model::Outcome o = memory ? check_model::memory_pass(pass_size(i.kind), seed)
                                            : check_model::vector_pass(lanes, fused, seed, pass_size(i.kind));
      std::printf("        {0x%016llXull, // seed %u\n         {", static_cast<unsigned long long>(o.digest), s);
      for (unsigned c = 0; c < 16; ++c)
        std::printf("0x%016llXull%s", static_cast<unsigned long long>(o.checkpoints[c]),
                    c == 15 ? "}},\n" : (c % 4 == 3 ? ",\n          " : ", "));
    }
    std::printf("    },\n");
  }
  std::printf("};\n");
}
