// The six Kind checks (the five fp32-vector ones and memory) as the tests
// and the bench reach them: passes of another length and seed, and the
// pieces the model is compared against (kinds.cpp). The tool itself uses
// only check.h and the catalogue.
#pragma once
#include <cstdint>

#include "check/check.h"
#include "check/descriptor.h"
#include "check/kind_passes.h"

namespace kxstress::check {

// The size of the shipped pass: steps per checkpoint for a vector pass,
// buffer words for the memory pass.
uint64_t pass_size(Kind k);

// The workload's seed: the starting state is a function of it alone.
// Seed number 0 of the rotation; seed_of(k, s) is number s.
uint64_t seed_of(Kind k);
uint64_t seed_of(Kind k, unsigned seed);

// Seeds each of these checks rotates through.
constexpr unsigned kSeeds = 16;

// The descriptor of each of the six.
const Descriptor& descriptor_of(Kind k);

// Results a pass of `size` folds in (the range of Fault::op).
uint64_t results_of(Kind k, uint64_t size);

// The starting state of a vector pass (from seed number 0, or `seed`).
void make_start(Kind k, VectorStart& s);
void make_start(Kind k, unsigned seed, VectorStart& s);

// One shipped-size pass of a vector kind from seed number `seed` into `out`
// (checkpoints only; the caller sets the control word and takes the digest):
// what the fp32-vector descriptors run.
void run_kind_pass(Kind k, unsigned seed, const Fault* fault, Result& out);

// run() with another size (and seed); the memory pass needs scratch of
// 8 * size bytes.
Result run_sized(Kind k, void* scratch, uint64_t size, const Fault* fault, unsigned seed = 0);

// The control word every pass runs under: round to nearest, all exceptions
// masked, no flush to zero, denormals as they are. Operands stay normal, so
// the flush settings cannot matter to a correct processor.
constexpr uint32_t kPassMxcsr = 0x1F80;

// Tests and the bench: the memory pass's sweeps in vector lanes (the default
// where the processor has AVX2) or plain; true when vector lanes will run.
bool set_memory_vector(bool on);

// The bench and tests: this thread's buffer in the memory check's pool
// (memory_bytes() bytes, joined on first use), e.g. to touch its pages
// before a timed pass; null when there is no memory for it.
uint64_t* memory_scratch();

// Tests: the handoff region, to corrupt a word of it between two passes.
uint64_t* handoff_words();

} // namespace kxstress::check
