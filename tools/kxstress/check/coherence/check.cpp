#include "check/baseline.h"

// The coherence check: a group of one to three threads, each pinned to its
// own CPU, on the same cache lines with lock xadd, lock cmpxchg and xchg and
// on per-CPU byte slots inside them (pass_x86_64.cpp; across CPUs span.cpp
// brings the partners in). The final sums are known from the seed and the
// group's size; a lost or doubled update changes them, and each checkpoint
// holds one. The model is tests/check/coherence/coherence_model.cpp;
// references.h (per group size) is printed from it (print_scalar_references).
#include <memory>

#include "check/coherence/coherence.h"
#include "check/coherence/references.h"
#include "check/scalar_check.h"

namespace kxstress::check {
namespace {

// The check's pass alone on the calling thread (a group of one); across
// CPUs it runs through coherence_group_pass().
void coherence_alone(unsigned seed, const Fault* fault, Result& out) {
  Fault room;
  coherence_group_pass(seed, coherence_member_fault(fault, 0, 1, room), 1, nullptr, out);
}

} // namespace

// Declared in check/catalogue.cpp's list.
extern const Descriptor coherence_check;

const Descriptor coherence_check{.name = "coherence",
                                 .unit = "coherence",
                                 .references = kFromModel,
                                 .gate = gate_baseline,
                                 .seeds = kScalarSeeds,
                                 .results = kCheckpoints, // each checkpoint holds one final sum
                                 .result_bits = 64,
                                 .pass = &coherence_alone,
                                 .reference = kCoherenceReferences[0],
                                 .signatures = signature_bit(Signature::LostIncrement),
                                 .covers = "lock xadd, lock cmpxchg and xchg on shared lines and per-CPU byte slots in "
                                           "them, across CPUs (verify: pairs; screen: SMT sibling and a distant core)"};

const Reference* coherence_references(unsigned members) {
  return members >= 1 && members <= kCoherenceMaxMembers ? kCoherenceReferences[members - 1] : nullptr;
}

const Fault* coherence_member_fault(const Fault* fault, unsigned role, unsigned members, Fault& room) {
  if (fault == nullptr) return nullptr;
  if (fault->signature != Signature::LostIncrement) return role == 0 ? fault : nullptr;
  if (fault->bit == 1 && members < 2) return nullptr;
  room = *fault;
  room.op = (fault->op % kCoherenceIterations) * members + role;
  return &room;
}

uint64_t coherence_seed(unsigned k) { return seed_word(kCoherenceSeedBase, k % kScalarSeeds); }

void coherence_group_pass(unsigned seed, const Fault* fault, unsigned members,
                          void (*run_others)(CoherenceGroup&, unsigned members, void* context), Result& out,
                          void* context) {
  std::unique_ptr<CoherenceGroup> g(new CoherenceGroup);
  coherence_start(*g, coherence_seed(seed), members, kCoherenceIterations, fault);
  if (run_others != nullptr) {
    run_others(*g, members, context); // starts members 1.., runs member 0 here, joins them
  } else {
    for (unsigned r = 0; r < g->members; ++r) coherence_member(*g, r);
  }
  coherence_finish(*g, out.checkpoints.data());
}

} // namespace kxstress::check
