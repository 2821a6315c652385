#include "check/baseline.h"

// The sha check: SHA-NI's SHA-256 and SHA-1 rounds and message schedules
// (pass_sha_ni.cpp), against references pinned from the plain FIPS 180-4 model.
// Each round's state folds into a digest slot (check/block_pass.h), so a
// wrong bit changes the checkpoint. Model: tests/check/crypto/sha_model.c.
#include "check/block_pass.h"
#include "check/crypto/references_sha.h"
#include "check/descriptor.h"

namespace kxstress::check {
namespace {

std::string gate(const platform::Features& f) {
  if (std::string why = platform::lacks(f.sse41, "SSE4.1"); !why.empty()) return why;
  return platform::lacks(f.sha, "SHA");
}

void pass(unsigned seed, const Fault* fault, Result& out) { run_blocks(&sha_ni_pass, seed, kShaBlocks, fault, out); }

} // namespace

extern const Descriptor sha_check;
const Descriptor sha_check{.name = "sha",
                           .unit = "sha",
                           .references = kFromModel,
                           .gate = gate,
                           .seeds = kBlockSeeds,
                           .results = kCheckpoints * kShaBlocks * kShaBlockResults,
                           .result_bits = 128,
                           .pass = &pass,
                           .reference = kShaReferences,
                           .covers =
                               "sha256rnds2, sha256msg1/2, sha1rnds4, sha1nexte, sha1msg1/2: chained compressions"};

} // namespace kxstress::check
