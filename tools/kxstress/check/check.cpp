/*
 * Each workload is a row of constants indexed by its Kind, and a pass runs by looking up that row,
 * building the deterministic operands and calling the row's function. A table built once on first
 * use joins those rows with the pinned references and answers the queries about names, ranges and
 * gates. Running a pass checks the gate first, then installs the pass's MXCSR, collects one
 * checkpoint per sixteenth of the pass, restores the caller's MXCSR and reduces the checkpoints to
 * the digest.
 */
#include "check/baseline.h"

// The table of checked workloads, their gates and the one entry point that
// sets the control word and runs a pass.
#include <xmmintrin.h>

#include <cpuid.h>

#include "check/digest.h"
#include "check/internal.h"
#include "check/references.h"

namespace kxstress::check {
namespace {

// Rows are found by casting a Kind to an index, so their order must match the enum. Memory has no
// lanes and no function here because run_sized calls its pass directly.
struct Shape {
  uint64_t seed;
  uint64_t size; // steps per checkpoint, or words for memory
  unsigned lanes;
  bool fused;
  void (*pass)(VectorPass&);
};

// About 30 ms a pass on one core of the development machine (EPYC, 2025).
const Shape kShapes[] = {
    {0x5EED000000000001ull, 120000, 4, false, &sse2_pass},   // sse2
    {0x5EED000000000002ull, 50000, 8, false, &avx_pass},     // avx
    {0x5EED000000000003ull, 60000, 8, true, &avx_fma_pass},  // avx-fma
    {0x5EED000000000004ull, 120000, 8, true, &avx2_pass},    // avx2
    {0x5EED000000000005ull, 100000, 16, true, &avx512_pass}, // avx512
    {0x5EED000000000006ull, 2u << 20, 0, false, nullptr},    // memory: 16 MiB unless sized
};

#ifdef KXSTRESS_INJECTION
// The injection build's crash and hang: a read of an unmapped address (not
// null, which UBSan would stop first), or a spin that never ends.
void break_pass(Signature s) {
  if (s == Signature::Crash) {
    // Volatile hides the constant address from the optimizer, so the load is really emitted.
    volatile uintptr_t address = kCrashAddress;
    (void)*reinterpret_cast<volatile const uint64_t*>(address);
  }
  // The empty asm counts as a side effect; without it the compiler could assume the loop ends and
  // drop it.
  for (;;) asm volatile("" ::: "memory");
}
#else
void break_pass(Signature) {}
#endif

const Shape& shape(Kind k) { return kShapes[static_cast<unsigned>(k)]; }

bool cpu_has_fma() {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_FMA) != 0;
}

std::vector<Info> make_table() {
  struct Row {
    Kind kind;
    const char* name;
    KX_IsaLevel level;
    bool needs_fma;
  };
  const Row rows[] = {{Kind::Sse2, "sse2", KX_Sse2, false},       {Kind::Avx, "avx", KX_Avx, false},
                      {Kind::AvxFma, "avx-fma", KX_Avx, true},    {Kind::Avx2, "avx2", KX_Avx2, true},
                      {Kind::Avx512, "avx512", KX_Avx512, false}, {Kind::Memory, "memory", KX_Generic, false}};
  std::vector<Info> t;
  for (const Row& r : rows) {
    const unsigned i = static_cast<unsigned>(r.kind);
    // results_of reads only the shape row. Going through info() here would re-enter all() while
    // its static table is still being initialized.
    Info info{r.kind, r.name, r.level, r.needs_fma, kReferences[i].digest, {}, results_of(r.kind, shape(r.kind).size)};
    for (unsigned c = 0; c < kCheckpoints; ++c) info.reference_checkpoints[c] = kReferences[i].checkpoints[c];
    t.push_back(info);
  }
  return t;
}

} // namespace

const std::vector<Info>& all() {
  static const std::vector<Info> table = make_table();
  return table;
}

const Info& info(Kind k) { return all()[static_cast<unsigned>(k)]; }

bool supported(Kind k) {
  // AVX alone does not imply FMA, so rows that need it also test the CPUID bit.
  const Info& i = info(k);
  if (KX_QueryCapabilities(i.level) != 1) return false;
  return !i.needs_fma || cpu_has_fma();
}

unsigned first_bad_checkpoint(Kind k, const Result& r) {
  const Info& i = info(k);
  for (unsigned c = 0; c < kCheckpoints; ++c)
    if (r.checkpoints[c] != i.reference_checkpoints[c]) return c;
  return kCheckpoints;
}

// Valid for op below the pass's results; op equal to results would give 16, one past the last
// checkpoint.
unsigned checkpoint_of(Kind k, uint64_t op) { return static_cast<unsigned>(op / (info(k).results / kCheckpoints)); }

unsigned result_bits(Kind k) { return k == Kind::Memory ? 64 : 32 * shape(k).lanes; }

uint64_t pass_size(Kind k) { return shape(k).size; }
uint64_t seed_of(Kind k) { return shape(k).seed; }

uint64_t results_of(Kind k, uint64_t size) {
  if (k == Kind::Memory) return kMemoryRounds * size;
  return kCheckpoints * size * (shape(k).fused ? kStepResultsFused : kStepResultsPlain);
}

uint64_t memory_bytes() {
  const uint64_t share = memory_share();
  return share != 0 ? share : 8 * pass_size(Kind::Memory);
}

// The draw order and the lane count both decide which values land where, so changing either
// changes every digest. The exponent bits fix the ranges: x in [1, 2), a in [0.5, 0.75) because
// its mask leaves out the top mantissa bit, and b in [0.25, 0.5). The words of u are forced odd.
void make_start(Kind k, VectorStart& s) {
  s = VectorStart{};
  const unsigned w = shape(k).lanes;
  uint64_t state = shape(k).seed;
  auto next = [&] { return mix64(state += 0x9E3779B97F4A7C15ull); };
  for (auto& row : s.x)
    for (unsigned l = 0; l < w; ++l) row[l] = 0x3F800000u | (next() & 0x007FFFFFu);
  for (auto& row : s.a)
    for (unsigned l = 0; l < w; ++l) row[l] = 0x3F000000u | (next() & 0x003FFFFFu);
  for (auto& row : s.b)
    for (unsigned l = 0; l < w; ++l) row[l] = 0x3E800000u | (next() & 0x007FFFFFu);
  for (unsigned l = 0; l < w; ++l) s.u[l] = static_cast<uint32_t>(next()) | 1u;
  for (unsigned l = 0; l < w / 2; ++l) s.q[l] = next();
  for (auto& row : s.d)
    for (unsigned l = 0; l < w / 2; ++l) row[l] = next();
}

// For memory, size counts 64-bit words and scratch must hold that many; for the others it is steps
// per checkpoint. An unsupported kind returns with ran false and zero checkpoints.
Result run_sized(Kind k, void* scratch, uint64_t size, const Fault* fault) {
  Result r;
  if (!supported(k)) return r;
#ifndef KXSTRESS_INJECTION
  fault = nullptr; // what ships cannot corrupt a pass
#endif
  // Crash and Hang never return, so they fire before MXCSR is touched.
  if (fault != nullptr && fault->signature != Signature::Flip) break_pass(fault->signature);
  const uint32_t saved = _mm_getcsr();
  _mm_setcsr(kPassMxcsr);
  if (k == Kind::Memory) {
    MemoryPass p{static_cast<uint64_t*>(scratch), size, shape(k).seed, fault, {}, 0, &r.memory};
    memory_pass(p);
    for (unsigned c = 0; c < kCheckpoints; ++c) r.checkpoints[c] = p.checkpoints[c];
    r.memory_mismatches = p.mismatches;
  } else {
    VectorStart start;
    make_start(k, start);
    VectorPass p{&start, size, fault, {}};
    shape(k).pass(p);
    for (unsigned c = 0; c < kCheckpoints; ++c) r.checkpoints[c] = p.checkpoints[c];
  }
  _mm_setcsr(saved);
  r.digest = reduce(r.checkpoints.data(), kCheckpoints);
  r.ran = true;
  return r;
}

Result run(Kind k, void* scratch, const Fault* fault) {
  // Bytes become words here: the default 16 MiB gives 2097152.
  return run_sized(k, scratch, k == Kind::Memory ? memory_bytes() / 8 : pass_size(k), fault);
}

#ifndef KXSTRESS_INJECTION
const Fault* injected_fault(Kind, unsigned) { return nullptr; }
#endif

} // namespace kxstress::check
