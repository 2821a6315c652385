// The string pass one element at a time, as the instructions are defined:
// each iteration moves (or stores, or compares) one byte or quadword at rsi
// and rdi, steps both by the element size up or down, and counts rcx down;
// repe/repne also stop after the first element that ends the run.
#include <algorithm>
#include <cstring>
#include <vector>

#include "model/scalar_model.h"

namespace check_model {
namespace {

using namespace flag;

// A bijection of 64-bit values: each xor-shift and each multiplication by an odd constant can be
// undone, so different inputs give different outputs.
uint64_t finish(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A is only read after the first fill; copies, fills and compares write to B and C. Offsets start
// at 64 or more where a guard is hashed, so the 16 guard bytes stay inside the buffer.
constexpr uint64_t kRegion = 8192, kA = 0, kB = kRegion, kC = 2 * kRegion, kGuard = 16;

// The low two bits pick the range and the rest the length: r = 43 gives k = 3, rest = 10 and so
// edges[10] = 4095.
uint64_t length_of(uint64_t r) {
  static const uint64_t edges[12] = {0, 1, 7, 8, 9, 15, 16, 63, 64, 65, 4095, 4096};
  const uint64_t k = r & 3, rest = r >> 2;
  if (k == 0) return rest % 16;
  if (k == 1) return rest % 256;
  if (k == 2) return rest % 4097;
  return edges[rest % 12];
}

struct Memory {
  std::vector<uint8_t> b = std::vector<uint8_t>(3 * kRegion);
  // Folding n into the start value keeps a zero-padded tail distinct from real zero bytes: 20
  // bytes make three words, the last with its upper four bytes zero.
  uint64_t hash(uint64_t at, uint64_t n) const {
    uint64_t h = 0x452821E638D01377ull ^ n;
    for (uint64_t i = 0; i < n; i += 8) {
      uint64_t w = 0;
      for (uint64_t j = 0; j < 8 && i + j < n; ++j) w |= uint64_t{b[at + i + j]} << (8 * j);
      h = (h ^ w) * 0xD1B54A32D192ED03ull;
    }
    return h;
  }
};

// Registers as offsets into the buffer.
struct Regs {
  uint64_t rcx, rsi, rdi;
};

Regs rep_movs(Memory& m, uint64_t dst, uint64_t src, uint64_t count, unsigned size, bool down) {
  Regs r{count, src, dst};
  while (r.rcx != 0) {
    uint8_t element[8]; // read whole, then written: a quadword may overlap itself
    for (unsigned j = 0; j < size; ++j) element[j] = m.b[r.rsi + j];
    for (unsigned j = 0; j < size; ++j) m.b[r.rdi + j] = element[j];
    r.rsi = down ? r.rsi - size : r.rsi + size;
    r.rdi = down ? r.rdi - size : r.rdi + size;
    --r.rcx;
  }
  return r;
}

// The flags of cmp x, y on bytes.
uint64_t cmp_flags(uint8_t x, uint8_t y) {
  const uint8_t r = static_cast<uint8_t>(x - y);
  uint64_t f = 0;
  if (x < y) f |= CF;
  if (r == 0) f |= ZF;
  if (r & 0x80) f |= SF;
  // Signed overflow: the operands differ in sign and the result's sign differs from x's, as in
  // 0x80 - 0x01 = 0x7F.
  if (((x ^ y) & (x ^ r)) & 0x80) f |= OF;
  // x ^ y ^ r recovers the borrow into each bit; bit 4 is the borrow out of the low nibble, as in
  // 0x10 - 0x01.
  if ((x ^ y ^ r) & 0x10) f |= AF;
  int ones = 0;
  for (int i = 0; i < 8; ++i) ones += (r >> i) & 1;
  if (ones % 2 == 0) f |= PF;
  return f;
}

struct Digest {
  uint64_t lane[8];
  uint64_t count = 0;
  Fault f;
  explicit Digest(const Fault& fault) : f(fault) {
    for (unsigned k = 0; k < 8; ++k) lane[k] = 0xBE5466CF34E90C6Cull + k;
  }
  void add(uint64_t v) {
    // The multiplier below is odd, so one flipped value leaves its lane different for good and
    // shows in every later checkpoint.
    if (f.what == Wrong::Bit && count == f.op) v ^= uint64_t{1} << (f.bit % 64);
    lane[count % 8] = (lane[count % 8] ^ v) * 0xD1B54A32D192ED03ull;
    ++count;
  }
  // The lanes are not reset, so a checkpoint covers everything added since the start.
  uint64_t checkpoint() const {
    uint64_t h = 0x243F6A8885A308D3ull ^ 8;
    for (uint64_t w : lane) h = finish(h ^ w);
    return h;
  }
};

} // namespace

Outcome string_pass(uint64_t seed, uint64_t steps, const Fault& f) {
  Outcome o;
  uint64_t state = seed;
  auto next = [&] {
    state += 0x9E3779B97F4A7C15ull;
    return finish(state);
  };
  Memory m;
  for (uint64_t i = 0; i < m.b.size(); i += 8) {
    const uint64_t w = next();
    for (unsigned j = 0; j < 8; ++j) m.b[i + j] = static_cast<uint8_t>(w >> (8 * j));
  }
  Digest d(f);
  uint64_t copies = 0;
  auto regs = [&](const Regs& r, bool with_rsi) {
    d.add(r.rcx);
    if (with_rsi) d.add(r.rsi);
    d.add(r.rdi);
  };
  for (unsigned cp = 0; cp < 16; ++cp) {
    for (uint64_t s = 0; s < steps; ++s) {
      for (int q = 0; q < 2; ++q) { // apart: movsb (at least one byte), movsq
        // Separate declarators run left to right, which fixes the order of the draws; as two
        // arguments of one call they could swap.
        const uint64_t r1 = next(), r2 = next();
        uint64_t n = length_of(r1);
        if (q == 0 && n == 0) n = 1;
        const uint64_t bytes = q == 0 ? n : n / 8 * 8;
        const uint64_t src = kA + 64 + r2 % 2048, dst = kB + 64 + (r2 >> 16) % 64;
        // The destination starts as the complement of the source, so any byte left uncopied
        // differs from what a full copy would leave.
        for (uint64_t i = 0; i < bytes + 2 * kGuard; ++i)
          m.b[dst - kGuard + i] = static_cast<uint8_t>(~m.b[src - kGuard + i]);
        Regs r;
        if (q == 0) {
          uint64_t done = n;
          // Drops the last 1 + bit bytes, clamped so that done cannot wrap: n = 3 with bit = 6
          // copies nothing.
          if (f.what == Wrong::ShortCopy && copies == f.op) done = n - std::min<uint64_t>(n, 1 + f.bit);
          r = rep_movs(m, dst, src, done, 1, false);
          r = {0, src + n, dst + n}; // as if it had finished
          ++copies;
        } else {
          r = rep_movs(m, dst, src, n / 8, 8, false);
        }
        d.add(m.hash(dst - kGuard, bytes + 2 * kGuard));
        regs(r, true);
      }
      for (int q = 0; q < 6; ++q) { // overlapping within C
        const uint64_t r1 = next(), r2 = next();
        const unsigned size = q >= 4 ? 8 : 1;
        const uint64_t n = length_of(r1) / size, bytes = n * size;
        const uint64_t apart = 1 + r2 % 256;
        const uint64_t lo = kC + 64 + (r2 >> 16) % 64, hi = lo + apart;
        const uint64_t span = apart + bytes + 2 * kGuard;
        const uint64_t from = kA + (r2 >> 32) % 1024;
        for (uint64_t i = 0; i < span; ++i) m.b[lo - kGuard + i] = m.b[from + i];
        // q: 0 up, destination below; 1 up, above; 2 down, above; 3 down, below; 4 quadwords up, below; 5 down, above.
        const bool down = q == 2 || q == 3 || q == 5;
        // Cases 1 and 3 read back their own output when apart < bytes: going up with apart = 3,
        // "abc" repeats through the destination.
        const bool below = q == 0 || q == 3 || q == 4;
        const uint64_t dst = below ? lo : hi, src = below ? hi : lo;
        // Going down begins at the last element's low address: three quadwords start at 16. The
        // test on n keeps n - 1 from wrapping.
        const uint64_t start = down && n > 0 ? (n - 1) * size : 0;
        const Regs r = rep_movs(m, dst + start, src + start, n, size, down);
        d.add(m.hash(lo - kGuard, span));
        regs(r, true);
      }
      {
        const uint64_t r1 = next(), r2 = next();
        const uint64_t n = length_of(r1), dst = kB + 64 + r2 % 2048;
        for (uint64_t i = 0; i < n; ++i) m.b[dst + i] = static_cast<uint8_t>(r2 >> 32);
        // The guards hold whatever earlier steps left in B, so steps cannot be reordered or
        // skipped without changing the digest.
        d.add(m.hash(dst - kGuard, n + 2 * kGuard));
        regs({0, 0, dst + n}, false);
      }
      {
        const uint64_t r1 = next(), r2 = next();
        const uint64_t n = length_of(r1), a = kA + 64 + r2 % 2048, b = kB + 64 + (r2 >> 16) % 2048;
        for (uint64_t i = 0; i < n; ++i) m.b[b + i] = m.b[a + i];
        // The xor value is 1 to 255, never 0, so the chosen byte must differ; one draw in sixteen
        // leaves the buffers equal.
        if (n > 0 && (r2 >> 60) != 0) m.b[b + (r2 >> 32) % n] ^= static_cast<uint8_t>(1 + (r2 >> 56) % 255);
        Regs r{n, a, b};
        // With rcx = 0 nothing is compared and these starting flags are the result.
        uint64_t fl = ZF | PF; // cmp rcx, rcx
        while (r.rcx != 0) {
          fl = cmp_flags(m.b[r.rsi], m.b[r.rdi]);
          // Stepping comes before the stop test, so the ending element is counted: a mismatch at
          // index 5 of 10 leaves rcx = 4 and rsi = a + 6.
          ++r.rsi, ++r.rdi, --r.rcx;
          if (!(fl & ZF)) break;
        }
        regs(r, true);
        d.add(fl);
      }
      {
        const uint64_t r1 = next(), r2 = next();
        const uint64_t n = length_of(r1), a = kA + 64 + r2 % 2048;
        // Three draws in four take al from the buffer, so a match exists, perhaps before the
        // chosen index; otherwise the scan may run to the end.
        const uint8_t al = n > 0 && (r2 >> 62) != 0 ? m.b[a + (r2 >> 32) % n] : static_cast<uint8_t>(r2 >> 24);
        Regs r{n, 0, a};
        uint64_t fl = ZF | PF;
        while (r.rcx != 0) {
          fl = cmp_flags(al, m.b[r.rdi]);
          ++r.rdi, --r.rcx;
          if (fl & ZF) break;
        }
        regs(r, false);
        d.add(fl);
      }
    }
    o.checkpoints[cp] = d.checkpoint();
  }
  uint64_t h = 0x243F6A8885A308D3ull ^ 16;
  for (uint64_t c : o.checkpoints) h = finish(h ^ c);
  o.digest = h;
  return o;
}

} // namespace check_model
