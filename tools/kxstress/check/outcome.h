// What the run judges: a check as the screening sees it, and what one pass
// of it gave.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "check/check.h"
#include "platform/check_guard.h"

namespace kxstress {

// What one pass of a check gave.
struct PassOutcome {
  bool ran = true; // false: this processor cannot execute the pass
  uint64_t digest = 0;
  std::optional<unsigned> first_bad_checkpoint; // checks with checkpoints only
  uint64_t memory_mismatches = 0;               // memory pass: words read back wrong
  std::vector<check::MemoryMismatch> memory;    // the first few of them
  std::optional<unsigned> seed;                 // catalogue checks: the seed this pass drew
  std::optional<uint64_t> expected;             // the reference of that seed (else Check::reference)
  std::vector<unsigned> shared_with;            // coherence: the other CPUs on the pass's lines
  // The work the pass did and how long it took, for throughput (0: not
  // counted): the results its digest folds in, or the memory check's bytes.
  double seconds = 0;
  uint64_t float_results = 0, bytes = 0;
  Trap trap; // the pass crashed or hung: its result is void
  // A pass whose work varies (the memory check sweeps the chunks that are
  // free): the most bytes it may move, to time it per byte; 0 otherwise.
  uint64_t most_bytes = 0;
};

// One check the screening judges: its name in reports, its reference, and a
// pass on the calling (pinned) thread. `cpu` only feeds the test seam.
struct Check {
  std::string name; // "avx2", "memory", "warmup-avx-fma", ...
  uint64_t reference = 0;
  unsigned digest_bits = 64; // 32 for the library's warm-up answers
  std::function<PassOutcome(unsigned cpu)> run;
  std::string references = "model"; // where the reference comes from, as a report lists it
  // No reference for this processor: judged at the end of a run by agreement
  // across CPUs and across repeated passes of the same seed.
  bool by_agreement = false;
  // A check across CPUs (coherence): one pass of seed `seed` on the calling
  // thread's `cpu` with its lines shared with `partners` (none: alone), so
  // that a failing group can be split. Empty for the others.
  std::function<PassOutcome(unsigned cpu, const std::vector<unsigned>& partners, unsigned seed)> run_with = nullptr;
};

} // namespace kxstress
