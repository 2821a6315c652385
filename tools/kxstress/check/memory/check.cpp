#include "check/baseline.h"

// The memory check: 16 MiB (or the operator's share) filled with a pattern
// from the seed, then read back and rewritten in eight sweeps up and down
// (pass_x86_64.cpp, or pass_avx2.cpp in vector lanes), over chunks of one
// pool every thread's pass shares (pool.cpp). A word that reads back wrong
// is kept as a mismatch and ORed into its sweep's checkpoint, so the digest
// differs; the handoff (pool.cpp) does the same for lines another CPU wrote.
// The model is tests/check/model/check_model.cpp's memory_pass;
// references.h is printed from it.
#include "check/catalogue.h"
#include "check/kinds.h"
#include "check/memory/references.h"

namespace kxstress::check {
namespace {

std::string gate_none(const platform::Features&) { return {}; }

void memory_pass_of(unsigned seed, const Fault* fault, Result& out) {
  if (!shared_memory_pass(seed_of(Kind::Memory, seed), fault, out)) out.ran = false; // no memory: nothing to judge
}

} // namespace

// Declared in check/catalogue.cpp's list.
extern const Descriptor memory_check;

const Descriptor memory_check{.name = "memory",
                              .unit = "memory",
                              .references = kFromModel,
                              .gate = gate_none,
                              .seeds = kSeeds,
                              .results = kMemoryRounds * (2u << 20), // the words of 16 MiB, each sweep
                              .result_bits = 64,
                              .pass = &memory_pass_of,
                              .reference = kMemoryReferences,
                              .covers = "16 MiB written, then read back and rewritten in four sweeps up and down"};

} // namespace kxstress::check
