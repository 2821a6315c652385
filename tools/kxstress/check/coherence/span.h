// The coherence check across CPUs: each pass on a CPU brings in its
// partners (threads pinned to them for the pass) so the lines are shared
// for real. Which CPUs partner whom depends on the command.
#pragma once
#include <functional>
#include <optional>
#include <vector>

#include "check/outcome.h"
#include "platform/machine.h"

namespace kxstress {

// The CPUs that share the lines with `cpu` in its pass number `pass` (at
// most two; none: the pass runs alone).
using CoherencePartners = std::function<std::vector<unsigned>(unsigned cpu, uint64_t pass)>;

// verify: every selected CPU with one other, a different one each pass
// (pass k of the CPU at position i pairs it with position i + 1 + k mod
// (n - 1) further on), so over n - 1 passes each CPU meets every other.
CoherencePartners pairs_among(std::vector<unsigned> cpus);

// screen: the core under test with its SMT sibling (when it has one) and
// with a distant core: another package if there is one, else the core
// farthest from it by number (its first thread; CPUs outside the process's
// affinity are never chosen).
CoherencePartners sibling_and_distant(const Machine& m);

// One pass of the coherence check of seed `seed` with member 0 on the
// calling thread (pinned to `cpu` by the caller) and the others pinned to
// `partners` (none: alone): how a failing group is split, each member
// retested with another partner.
PassOutcome coherence_pass_with(const Machine& m, unsigned cpu, const std::vector<unsigned>& partners, unsigned seed);

// Replaces the catalogue's coherence check in `checks` (a group of one) by
// the same check across CPUs; leaves `checks` as it is without one. With
// `seed`, every pass draws it (verify --seed), else pass k on a CPU draws
// seed k.
void spread_coherence(std::vector<Check>& checks, const Machine& m, CoherencePartners partners,
                      std::optional<unsigned> seed = {});

} // namespace kxstress
