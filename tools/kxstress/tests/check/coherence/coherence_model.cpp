// The coherence pass with its members taken one after another: locked adds
// and cmpxchg increments commute, xchg only moves tokens, and each byte slot
// has one writer, so any interleaving a correct machine allows ends here.
#include "model/scalar_model.h"

namespace check_model {
namespace {

uint64_t finish(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
uint64_t rot(uint64_t v, unsigned n) { return (v << n) | (v >> (64 - n)); }
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

} // namespace

Outcome coherence_pass(uint64_t seed, unsigned members, uint64_t iterations, const Fault& f) {
  uint64_t a[8], c[8];
  uint8_t b[64], cb[64];
  for (unsigned k = 0; k < 8; ++k) a[k] = finish(seed ^ (0x100u + k));
  for (unsigned k = 0; k < 8; ++k)
    for (unsigned j = 0; j < 8; ++j) b[8 * k + j] = static_cast<uint8_t>(finish(seed ^ (0x200u + k)) >> (8 * j));
  for (unsigned k = 0; k < 8; ++k) c[k] = finish(seed ^ (0x300u + k));
  for (unsigned k = 0; k < 8; ++k)
    for (unsigned j = 0; j < 8; ++j) cb[8 * k + j] = static_cast<uint8_t>(c[k] >> (8 * j));
  uint64_t c0 = c[0], taken = 0;
  for (unsigned r = 0; r < members; ++r) {
    const uint64_t add_a = finish(seed ^ (0xADD0u + r)) | 1, add_b = finish(seed ^ (0xADD0u + 16 + r)) | 1,
                   add_c = finish(seed ^ (0xADD0u + 32 + r)) | 1;
    // Member r's slots: every members-th byte from r (of b), from 8 + r (of c's bytes).
    unsigned slots_b = 0, slots_c = 0;
    for (unsigned j = r; j < 64; j += members) ++slots_b;
    for (unsigned j = 8 + r; j < 64; j += members) ++slots_c;
    for (uint64_t k = 0; k < iterations; ++k) {
      const bool lost = f.what == Wrong::LostIncrement && f.op % members == r && (f.op / members) % iterations == k;
      if (!lost) a[0] += add_a;
      a[1] += add_b;
      const uint64_t tok = finish(seed + (uint64_t{r + 1} << 40) + k * kGolden);
      taken += a[2];
      a[2] = tok;
      ++b[r + members * (k % slots_b)];
      c0 += add_c;
      ++cb[8 + r + members * (k % slots_c)];
    }
  }
  auto word = [](const uint8_t* p) {
    uint64_t w = 0;
    for (unsigned j = 0; j < 8; ++j) w |= uint64_t{p[j]} << (8 * j);
    return w;
  };
  uint64_t v[16];
  v[0] = a[0], v[1] = a[1], v[2] = taken + a[2];
  v[3] = a[3] ^ rot(a[4], 13) ^ rot(a[5], 26) ^ rot(a[6], 39) ^ rot(a[7], 52);
  for (unsigned k = 0; k < 8; ++k) v[4 + k] = word(b + 8 * k);
  v[12] = c0;
  v[13] = word(cb + 8) ^ rot(word(cb + 16), 21);
  v[14] = word(cb + 24) ^ rot(word(cb + 32), 21) ^ rot(word(cb + 40), 42);
  v[15] = word(cb + 48) ^ rot(word(cb + 56), 21); // no slot ever read back wrong
  if (f.what == Wrong::Bit && f.op < 16) v[f.op] ^= uint64_t{1} << (f.bit % 64);
  Outcome o;
  for (unsigned i = 0; i < 16; ++i) o.checkpoints[i] = finish(v[i] ^ (i * kGolden));
  uint64_t h = 0x243F6A8885A308D3ull ^ 16;
  for (uint64_t x : o.checkpoints) h = finish(h ^ x);
  o.digest = h;
  return o;
}

} // namespace check_model
