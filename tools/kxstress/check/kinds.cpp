#include "check/baseline.h"

// The Kind-based entry points over the five fp32-vector checks and the
// memory check: their shapes and seeds, one pass of any of them at any size,
// and the table the tests and the bench read. The descriptors are their
// units' (fp32_vector/check.cpp, memory/check.cpp).
#include <kx.h>
#include <xmmintrin.h>

#include "check/catalogue.h"
#include "check/digest.h"
#include "check/kinds.h"

namespace kxstress::check {
namespace {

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
    volatile uintptr_t address = kCrashAddress;
    (void)*reinterpret_cast<volatile const uint64_t*>(address);
  }
  for (;;) asm volatile("" ::: "memory");
}
#else
void break_pass(Signature) {}
#endif

const Shape& shape(Kind k) { return kShapes[static_cast<unsigned>(k)]; }

constexpr uint64_t results_for(Kind k, uint64_t size, bool fused) {
  return k == Kind::Memory ? kMemoryRounds * size
                           : kCheckpoints * size * (fused ? kStepResultsFused : kStepResultsPlain);
}

// One pass into `r` (checkpoints and mismatches); the caller sets the
// control word and takes the digest.
void fill(Kind k, void* scratch, uint64_t size, unsigned seed, const Fault* fault, Result& r) {
  if (k == Kind::Memory) {
    MemoryPass p{static_cast<uint64_t*>(scratch), size, seed_of(k, seed), fault, {}, 0, &r.memory};
    memory_pass(p);
    for (unsigned c = 0; c < kCheckpoints; ++c) r.checkpoints[c] = p.checkpoints[c];
    r.memory_mismatches = p.mismatches;
    r.memory_verified = 8 * size;
  } else {
    VectorStart start;
    make_start(k, seed, start);
    VectorPass p{&start, size, fault, {}};
    shape(k).pass(p);
    for (unsigned c = 0; c < kCheckpoints; ++c) r.checkpoints[c] = p.checkpoints[c];
  }
}

} // namespace

// Defined in their units' check.cpp.
extern const Descriptor sse2_check, avx_check, avx_fma_check, avx2_check, avx512_check, memory_check;

const Descriptor& descriptor_of(Kind k) {
  static const Descriptor* const fixed[] = {&sse2_check, &avx_check,    &avx_fma_check,
                                            &avx2_check, &avx512_check, &memory_check};
  return *fixed[static_cast<unsigned>(k)];
}

namespace {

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
    const Reference& ref = descriptor_of(r.kind).reference[0];
    Info info{r.kind, r.name, r.level, r.needs_fma, ref.digest, {}, results_of(r.kind, shape(r.kind).size)};
    for (unsigned c = 0; c < kCheckpoints; ++c) info.reference_checkpoints[c] = ref.checkpoints[c];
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

bool supported(Kind k) { return descriptor_of(k).gate(platform::features()).empty(); }

unsigned first_bad_checkpoint(Kind k, const Result& r) {
  const Info& i = info(k);
  for (unsigned c = 0; c < kCheckpoints; ++c)
    if (r.checkpoints[c] != i.reference_checkpoints[c]) return c;
  return kCheckpoints;
}

unsigned checkpoint_of(Kind k, uint64_t op) { return static_cast<unsigned>(op / (info(k).results / kCheckpoints)); }

unsigned result_bits(Kind k) { return k == Kind::Memory ? 64 : 32 * shape(k).lanes; }

uint64_t pass_size(Kind k) { return shape(k).size; }
uint64_t seed_of(Kind k) { return shape(k).seed; }
uint64_t seed_of(Kind k, unsigned seed) { return shape(k).seed + (uint64_t{seed % kSeeds} << 32); }

uint64_t results_of(Kind k, uint64_t size) { return results_for(k, size, shape(k).fused); }

uint64_t memory_bytes() {
  const uint64_t share = memory_share();
  return share != 0 ? share : 8 * pass_size(Kind::Memory);
}

void make_start(Kind k, VectorStart& s) { make_start(k, 0, s); }

void make_start(Kind k, unsigned seed, VectorStart& s) {
  s = VectorStart{};
  const unsigned w = shape(k).lanes;
  uint64_t state = seed_of(k, seed);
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

Result run_sized(Kind k, void* scratch, uint64_t size, const Fault* fault, unsigned seed) {
  Result r;
  if (!supported(k)) return r;
#ifndef KXSTRESS_INJECTION
  fault = nullptr; // what ships cannot corrupt a pass
#endif
  if (fault != nullptr && (fault->signature == Signature::Crash || fault->signature == Signature::Hang))
    break_pass(fault->signature);
  const uint32_t saved = _mm_getcsr();
  _mm_setcsr(kPassMxcsr);
  fill(k, scratch, size, seed, fault, r);
  _mm_setcsr(saved);
  r.digest = reduce(r.checkpoints.data(), kCheckpoints);
  r.ran = true;
  return r;
}

Result run(Kind k, void* scratch, const Fault* fault) {
  return run_sized(k, scratch, k == Kind::Memory ? memory_bytes() / 8 : pass_size(k), fault);
}

void run_kind_pass(Kind k, unsigned seed, const Fault* fault, Result& out) {
  fill(k, nullptr, shape(k).size, seed, fault, out);
}

const Fault* injected_fault(Kind k, unsigned cpu) { return injected_fault(descriptor_of(k), cpu); }

} // namespace kxstress::check
