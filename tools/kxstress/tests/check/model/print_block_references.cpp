// Prints the block checks' reference tables from the plain C models, each
// headed by the unit file it belongs in (check/crc32/references.h,
// check/crypto/references_aes.h ...): the pinned references of the block
// checks come from here, never from the passes. Run by hand when a pass
// changes.
#include <cstdio>

#include "check/block_pass.h"
#include "model/block_model.h"

namespace {

using namespace kxstress::check;

// Runs the model once for each seed from 0 and prints its outcome as one initialiser, so an
// entry's index in the array is its seed number. The model is any callable taking that number and
// a block_outcome to fill.
template <class Model> void print(const char* name, const char* what, Model model) {
  std::printf("\n// %s\ninline constexpr Reference %s[kBlockSeeds] = {\n", what, name);
  for (unsigned seed = 0; seed < kBlockSeeds; ++seed) {
    block_outcome o;
    model(seed, &o);
    std::printf("    {0x%016llXull, // seed %u\n     {", static_cast<unsigned long long>(o.digest), seed);
    // Four checkpoints go on a line: c = 3, 7 and 11 break it, c = 15 closes both the checkpoint
    // list and the entry.
    for (unsigned c = 0; c < 16; ++c)
      std::printf("0x%016llXull%s", static_cast<unsigned long long>(o.checkpoints[c]),
                  c == 15 ? "}},\n" : (c % 4 == 3 ? ",\n      " : ", "));
  }
  std::printf("};\n");
}

// Fixes the pass length so that print sees only a seed and an outcome. The lambda may capture by
// reference because print is done with it before this call returns.
void table(const char* name, const char* what, void (*model)(unsigned, uint64_t, block_outcome*), uint64_t blocks) {
  print(name, what, [&](unsigned seed, block_outcome* o) { model(seed, blocks, o); });
}

// The vector-integer model takes its width in front of the seed and so does not fit table's
// function pointer; the step count is the same for both widths.
void vector_integer_table(const char* name, const char* what, unsigned width) {
  print(name, what,
        [&](unsigned seed, block_outcome* o) { model_vector_integer_pass(width, seed, kVectorIntegerSteps, o); });
}

} // namespace

int main() {
  std::printf("\n// check/crc32/references.h\n");
  table("kCrc32References", "crc32", model_crc32_pass, kCrc32Blocks);
  std::printf("\n// check/crypto/references_aes.h\n");
  table("kAesReferences", "aes and aes-vaes", model_aes_pass, kAesBlocks);
  std::printf("\n// check/crypto/references_sha.h\n");
  table("kShaReferences", "sha", model_sha_pass, kShaBlocks);
  std::printf("\n// check/crypto/references_clmul.h\n");
  table("kClmulReferences", "clmul and clmul-vpclmul", model_clmul_pass, kClmulBlocks);
  std::printf("\n// check/vector_integer/references.h\n");
  vector_integer_table("kVectorIntegerSse41References", "vector-integer-sse41", 16);
  vector_integer_table("kVectorIntegerAvx2References", "vector-integer-avx2", 32);
  std::printf("\n// check/avx512/references.h\n");
  table("kAvx512ExtendedReferences", "avx512-extended", model_avx512_extended_pass, kAvx512ExtendedSteps);
  table("kAvx512VnniReferences", "avx512-vnni", model_avx512_vnni_pass, kAvx512VnniSteps);
  table("kAvx512Bf16References", "avx512-bf16", model_avx512_bf16_pass, kAvx512Bf16Steps);
}
