// The coherence check's pass: a group of one to three threads, each pinned
// to its own CPU, hammering the same cache lines with lock xadd, lock
// cmpxchg and xchg, and each incrementing its own byte slots inside lines
// the others write too (stressapptest's cache-coherency idea). The sums at
// the end are known from the seed and the group's size; a lost or doubled
// update, or a slot overwritten by a neighbour's store, changes them.
#pragma once
#include <atomic>
#include <cstdint>

#include "check/check.h"
#include "check/descriptor.h"

namespace kxstress::check {

constexpr unsigned kCoherenceMaxMembers = 3;
constexpr uint64_t kCoherenceIterations = 4096; // per member and pass

struct CoherenceGroup {
  alignas(128) uint64_t a[8]; // lock xadd word 0, lock cmpxchg word 1, xchg word 2; 3..7 never written
  alignas(128) uint8_t b[64]; // byte slots: member r owns bytes r, r + members, ...
  alignas(128) uint64_t c[8]; // lock xadd word 0; byte slots in bytes 8..63, owned as in b
  alignas(128) std::atomic<unsigned> ready{0};
  uint64_t seed = 0;
  unsigned members = 1;
  uint64_t iterations = kCoherenceIterations;
  const Fault* fault = nullptr; // LostIncrement: lock xadd number op on line a is skipped (member op % members)
  uint64_t received[kCoherenceMaxMembers] = {};   // sum of what each member's xchg took out
  uint64_t mismatches[kCoherenceMaxMembers] = {}; // own slot reads that were not the member's last write
};

// Lays out the lines for `members` members from `seed`.
void coherence_start(CoherenceGroup& g, uint64_t seed, unsigned members, uint64_t iterations, const Fault* fault);
// Member `role`'s share, on its own thread: waits (briefly) for the others, then runs.
void coherence_member(CoherenceGroup& g, unsigned role);
// After every member is done: the 16 checkpoint results.
void coherence_finish(const CoherenceGroup& g, uint64_t checkpoints[kCheckpoints]);

// The check: the start of its seed k, the references of a group
// of `members` (1 to kCoherenceMaxMembers; null beyond), and one pass of a
// group. run_others, when given, must start members 1 .. members-1 of the
// group on their own threads (pinned to their CPUs), run member 0 on the
// calling thread and join the others; without it the members run one after
// another here. `fault` is ignored in what ships.
constexpr uint64_t kCoherenceSeedBase = 0xC0E7E4E5CE000000ull;
struct CoherenceGroup;
uint64_t coherence_seed(unsigned k);
const Reference* coherence_references(unsigned members);
void coherence_group_pass(unsigned seed, const Fault* fault, unsigned members,
                          void (*run_others)(CoherenceGroup&, unsigned members, void* context), Result& out,
                          void* context = nullptr);

// A fault of the injection build on the member of a group that runs on
// its CPU: LostIncrement becomes that member's (the op its role and its
// iteration say), and with `bit` 1 it needs a shared pass (members > 1). A
// flipped sum is member 0's, who adds the sums up. nullptr when the fault
// does not apply; `room` holds the rewritten fault.
const Fault* coherence_member_fault(const Fault* fault, unsigned role, unsigned members, Fault& room);

} // namespace kxstress::check
