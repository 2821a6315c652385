// Reading the journal a worker wrote, trusting none of it: every index and
// count is checked against what the supervisor itself knows (its CPUs and
// checks), a slot whose CPU number was overwritten is read as empty, and a
// sequence count that never settles gives the fields as they are.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "run/journal.h"
#include "run/stress.h"

namespace kxstress::supervise {

// The header as the supervisor wrote it: magic, version and size.
bool journal_whole(const journal::Journal& j);

struct PassInProgress {
  unsigned cpu = 0;
  std::string check;
  std::optional<unsigned> seed;
  double seconds = 0, deadline = 0; // how long it has run; the guard's deadline
  int faulted = 0;                  // a fault signal the guard took in it
  uint64_t fault_address = 0;       // and where
};
std::vector<PassInProgress> passes_in_progress(const journal::Journal& j, const std::vector<unsigned>& cpus,
                                               const std::vector<Check>& checks, uint64_t now_ns);

// Check rounds every CPU has completed (the fewest of any CPU).
unsigned rounds_done(const journal::Journal& j, const std::vector<unsigned>& cpus);

// The run as the journal holds it: a thread per CPU with its passes per
// check and rounds, the findings in full, every wrong answer counted.
RunOutcome journal_outcome(const journal::Journal& j, const std::vector<unsigned>& cpus,
                           const std::vector<Check>& checks);

} // namespace kxstress::supervise
