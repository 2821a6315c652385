#include "check/baseline.h"

// The checked memory pass, in the spirit of stressapptest and memtester:
// fill every word from a pattern of its offset and the seed, then sweep the
// buffer four times (up, down, up, down), verifying every word as it is
// read and rewriting it under the next round's key. A word that reads back
// wrong is counted and its address, expected and actual values kept. Every
// word read is folded into a digest, so the digest covers what came back.
#include "check/digest.h"
#include "check/passes.h"

namespace kxstress::check {
namespace {

inline uint64_t pattern(uint64_t seed, uint64_t i) { return mix64(seed + i * 0x9E3779B97F4A7C15ull); }

// Round 0 is the fill; each later round complements most bits.
inline uint64_t round_key(uint64_t seed, unsigned r) { return r == 0 ? 0 : ~mix64(seed ^ r); }

static_assert(kMemoryRounds * 4 == kCheckpoints, "a checkpoint per quarter round");

template <bool kInject> void memory_body(MemoryPass& p) {
  uint64_t* const w = p.words;
  const uint64_t n = p.count;
  for (uint64_t i = 0; i < n; ++i) w[i] = pattern(p.seed, i);

  uint64_t d[8];
  for (unsigned k = 0; k < 8; ++k) d[k] = 0x6A09E667F3BCC908ull + k;
  uint64_t bad_read = ~uint64_t{0}, flip = 0;
  if constexpr (kInject) {
    bad_read = p.fault->op;
    flip = uint64_t{1} << (p.fault->bit % 64);
  }

  const uint64_t quarter = n / 4;
  uint64_t reads = 0;
  for (unsigned r = 1; r <= kMemoryRounds; ++r) {
    const uint64_t was = round_key(p.seed, r - 1), now = round_key(p.seed, r);
    const bool up = (r % 2) == 1;
    for (unsigned part = 0; part < 4; ++part) {
      for (uint64_t k = part * quarter; k < (part + 1) * quarter; ++k, ++reads) {
        const uint64_t i = up ? k : n - 1 - k;
        uint64_t v = w[i];
        if constexpr (kInject)
          if (reads == bad_read) v ^= flip;
        d[i % 8] = (d[i % 8] ^ v) * 0xD1B54A32D192ED03ull;
        const uint64_t base = pattern(p.seed, i);
        const uint64_t expected = base ^ was;
        if (v != expected) [[unlikely]] {
          if (p.mismatches++ < kKeptMismatches) p.first->push_back({reinterpret_cast<uint64_t>(&w[i]), expected, v});
        }
        w[i] = base ^ now;
      }
      p.checkpoints[(r - 1) * 4 + part] = reduce(d, 8);
    }
  }
}

} // namespace

void memory_pass(MemoryPass& p) {
#ifdef KXSTRESS_INJECTION
  if (p.fault) {
    memory_body<true>(p);
    return;
  }
#endif
  memory_body<false>(p);
}

} // namespace kxstress::check
