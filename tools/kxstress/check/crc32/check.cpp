#include "check/baseline.h"

// The crc32 check: SSE4.2's crc32 instruction at 8, 16, 32 and 64 bits
// (pass_sse42.cpp), against references pinned from the bitwise CRC-32C
// model.
// Each crc folds into a digest slot (check/block_pass.h), so a wrong bit
// changes the checkpoint. Model: tests/check/crc32/crc32c_model.c.
#include "check/block_pass.h"
#include "check/crc32/references.h"
#include "check/descriptor.h"

namespace kxstress::check {
namespace {

std::string gate(const platform::Features& f) { return platform::lacks(f.sse42, "SSE4.2"); }

void pass(unsigned seed, const Fault* fault, Result& out) {
  run_blocks(&crc32_sse42_pass, seed, kCrc32Blocks, fault, out);
}

} // namespace

extern const Descriptor crc32_check;
const Descriptor crc32_check{.name = "crc32",
                             .unit = "crc32",
                             .references = kFromModel,
                             .gate = gate,
                             .seeds = kBlockSeeds,
                             .results = kCheckpoints * kCrc32Blocks * kCrc32BlockResults,
                             .result_bits = kCrc32ResultBits,
                             .pass = &pass,
                             .reference = kCrc32References,
                             .covers = "crc32b, crc32w, crc32l and crc32q chains over the same bytes"};

} // namespace kxstress::check
