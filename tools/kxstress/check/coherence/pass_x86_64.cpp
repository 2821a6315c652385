/*
 * Applies a fixed set of updates to three shared cache lines and reduces the outcome to
 * checkpoints that do not depend on how the threads interleave. coherence_start fills the lines
 * from the seed and has to finish before a member runs; coherence_finish uses plain reads, so the
 * members must be done by then. Sums wrap modulo 2^64 and commute, an exchanged token is either
 * received or still in the line, and a byte slot has one writer, so order does not matter.
 */
#include "check/baseline.h"

// The coherence pass. The locked operations are written out in asm so the
// instructions are the ones named, whatever the compiler would choose.
#include "check/coherence/coherence.h"

#include <emmintrin.h>

#include <chrono>
#include <thread>

#include "check/digest.h"

namespace kxstress::check {
namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

inline void lock_xadd(uint64_t* p, uint64_t v) {
  asm volatile("lock xaddq %[v], %[m]" : [v] "+r"(v), [m] "+m"(*p) : : "memory", "cc");
}
// On failure the instruction loads the current memory value into expected, so the caller's empty
// retry loop forms its next sum from that value without another load.
inline bool lock_cmpxchg(uint64_t* p, uint64_t& expected, uint64_t desired) {
  bool ok;
  asm volatile("lock cmpxchgq %[d], %[m]" : "+a"(expected), [m] "+m"(*p), "=@ccz"(ok) : [d] "r"(desired) : "memory");
  return ok;
}
// With a memory operand xchg locks by itself, so it needs no prefix.
inline uint64_t xchg(uint64_t* p, uint64_t v) {
  asm volatile("xchgq %[v], %[m]" : [v] "+r"(v), [m] "+m"(*p) : : "memory");
  return v;
}

// What member r adds to each line, and its k-th xchg token.
inline uint64_t addend(uint64_t seed, unsigned line, unsigned r) { return mix64(seed ^ (0xADD0u + 16 * line + r)) | 1; }
inline uint64_t token(uint64_t seed, unsigned r, uint64_t k) {
  return mix64(seed + (uint64_t{r + 1} << 40) + k * kGolden);
}

inline uint64_t rotl(uint64_t v, unsigned n) { return (v << n) | (v >> (64 - n)); }

template <bool kInject> void member_body(CoherenceGroup& g, unsigned role) {
  const unsigned m = g.members;
  uint64_t lost = ~uint64_t{0};
  // With three members, op 7 is member 1's (7 % 3) xadd in iteration 2 (7 / 3).
  if constexpr (kInject)
    if (g.fault->signature == Signature::LostIncrement && g.fault->op % m == role)
      lost = (g.fault->op / m) % g.iterations;
  // Wait for the group (a few ms at most: the sums hold however they interleave).
  g.ready.fetch_add(1);
  // When the members run one after another, all but the last wait the full 20 ms.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  while (g.ready.load() < m && std::chrono::steady_clock::now() < give_up) _mm_pause();

  // Addends are odd, so a single lost or doubled addition always changes the sum.
  const uint64_t xa = addend(g.seed, 0, role), xb = addend(g.seed, 1, role), xc = addend(g.seed, 2, role);
  uint8_t* const cb = reinterpret_cast<uint8_t*>(g.c);
  // Slot counts round up: three members split b's 64 bytes 22, 21, 21 and c's 56 slot bytes 19,
  // 19, 18.
  const unsigned nb = (64 - role + m - 1) / m, nc = (56 - role + m - 1) / m;
  uint8_t mine_b[64], mine_c[64];
  for (unsigned j = 0; j < 64; ++j) mine_b[j] = __atomic_load_n(&g.b[j], __ATOMIC_RELAXED);
  for (unsigned j = 0; j < 64; ++j) mine_c[j] = __atomic_load_n(&cb[j], __ATOMIC_RELAXED);
  uint64_t received = 0, mismatches = 0;
  for (uint64_t k = 0; k < g.iterations; ++k) {
    if (!kInject || k != lost) lock_xadd(&g.a[0], xa);
    uint64_t seen = __atomic_load_n(&g.a[1], __ATOMIC_RELAXED);
    while (!lock_cmpxchg(&g.a[1], seen, seen + xb)) {
    }
    received += xchg(&g.a[2], token(g.seed, role, k));
    // With three members, role 1 at k = 22 uses byte 1 + 3 * (22 % 21) = 4.
    const unsigned jb = role + m * static_cast<unsigned>(k % nb);
    // The store below writes the private count, not the value read, so it covers up a disturbed
    // slot; the mismatch count carries the evidence to the last checkpoint.
    if (__atomic_load_n(&g.b[jb], __ATOMIC_RELAXED) != mine_b[jb]) ++mismatches;
    __atomic_store_n(&g.b[jb], ++mine_b[jb], __ATOMIC_RELAXED);
    lock_xadd(&g.c[0], xc);
    const unsigned jc = 8 + role + m * static_cast<unsigned>(k % nc);
    if (__atomic_load_n(&cb[jc], __ATOMIC_RELAXED) != mine_c[jc]) ++mismatches;
    __atomic_store_n(&cb[jc], ++mine_c[jc], __ATOMIC_RELAXED);
  }
  g.received[role] = received;
  g.mismatches[role] = mismatches;
}

// Lowest byte first, the order in which coherence_start spreads its words over b.
uint64_t word_of(const uint8_t* p) {
  uint64_t w = 0;
  for (unsigned j = 0; j < 8; ++j) w |= uint64_t{p[j]} << (8 * j);
  return w;
}

} // namespace

void coherence_start(CoherenceGroup& g, uint64_t seed, unsigned members, uint64_t iterations, const Fault* fault) {
  g.seed = seed;
  g.members = members < 1 ? 1 : members > kCoherenceMaxMembers ? kCoherenceMaxMembers : members;
  g.iterations = iterations;
#ifndef KXSTRESS_INJECTION
  fault = nullptr; // what ships cannot corrupt a pass
#endif
  g.fault = fault;
  g.ready.store(0);
  for (unsigned k = 0; k < 8; ++k) g.a[k] = mix64(seed ^ (0x100u + k));
  for (unsigned k = 0; k < 8; ++k) {
    const uint64_t w = mix64(seed ^ (0x200u + k));
    for (unsigned j = 0; j < 8; ++j) g.b[8 * k + j] = static_cast<uint8_t>(w >> (8 * j));
  }
  for (unsigned k = 0; k < 8; ++k) g.c[k] = mix64(seed ^ (0x300u + k));
  for (unsigned r = 0; r < kCoherenceMaxMembers; ++r) g.received[r] = g.mismatches[r] = 0;
}

void coherence_member(CoherenceGroup& g, unsigned role) {
#ifdef KXSTRESS_INJECTION
  if (g.fault) {
    member_body<true>(g, role);
    return;
  }
#endif
  member_body<false>(g, role);
}

void coherence_finish(const CoherenceGroup& g, uint64_t checkpoints[kCheckpoints]) {
  uint64_t v[kCheckpoints];
  const uint8_t* cb = reinterpret_cast<const uint8_t*>(g.c);
  uint64_t received = 0, mismatches = 0;
  for (unsigned r = 0; r < g.members; ++r) received += g.received[r], mismatches += g.mismatches[r];
  v[0] = g.a[0];
  v[1] = g.a[1];
  v[2] = received + g.a[2]; // every token went in once and came out once, or is still there
  // No member writes these five words, so a change here is a stray store.
  v[3] = g.a[3] ^ rotl(g.a[4], 13) ^ rotl(g.a[5], 26) ^ rotl(g.a[6], 39) ^ rotl(g.a[7], 52);
  for (unsigned k = 0; k < 8; ++k) v[4 + k] = word_of(g.b + 8 * k);
  v[12] = g.c[0];
  v[13] = word_of(cb + 8) ^ rotl(word_of(cb + 16), 21);
  v[14] = word_of(cb + 24) ^ rotl(word_of(cb + 32), 21) ^ rotl(word_of(cb + 40), 42);
  v[15] = word_of(cb + 48) ^ rotl(word_of(cb + 56), 21) ^ mismatches * kGolden;
#ifdef KXSTRESS_INJECTION
  if (g.fault && g.fault->signature == Signature::Flip && g.fault->op < kCheckpoints)
    v[g.fault->op] ^= uint64_t{1} << (g.fault->bit % 64);
#endif
  // Mixing in the index keeps equal values at different positions from giving equal checkpoints.
  for (unsigned i = 0; i < kCheckpoints; ++i) checkpoints[i] = mix64(v[i] ^ (i * kGolden));
}

} // namespace kxstress::check
