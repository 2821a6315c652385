// The baseline half of a block check: one pass of its instruction set's
// code into the Result the descriptor hands over. Internal linkage, for the
// checks' own baseline files.
#pragma once
#include "check/block_pass.h"
#include "check/check.h"

namespace kxstress::check {
namespace {

inline void run_blocks(void (*pass)(BlockPass&), unsigned seed, uint64_t blocks, const Fault* fault, Result& out) {
  BlockPass p{seed, blocks, fault, {}, 0};
  pass(p);
  for (unsigned c = 0; c < kCheckpoints; ++c) out.checkpoints[c] = p.checkpoints[c];
}

} // namespace
} // namespace kxstress::check
