#include "check/baseline.h"

// The string pass: rep movsb and rep movsq forward and backward, apart and
// overlapping either way, rep stosb, repe cmpsb and repne scasb, over
// lengths from 0 to 4 KiB at every alignment. After each one the bytes it
// wrote (with 16 bytes either side, so an overrun shows) are hashed, and the
// final rcx, rsi and rdi (as offsets into the pass's buffer) and, for the
// comparisons, the flags are folded in. A copy between separate buffers has
// its destination filled first with the complement of what it must receive,
// so every byte it leaves unwritten shows. Built without a red zone
// (pushfq).
#include <cstring>
#include <memory>

#include "check/digest.h"
#include "check/scalar_pass.h"
#include "check/seam.h"

namespace kxstress::check {
namespace {

constexpr uint64_t kArith = 0x8D5; // OF SF ZF AF PF CF
constexpr size_t kRegion = 8192;   // A: source data, B: destinations, C: overlapping moves
constexpr size_t kA = 0, kB = kRegion, kC = 2 * kRegion;
constexpr size_t kGuard = 16;
constexpr unsigned kEdges[12] = {0, 1, 7, 8, 9, 15, 16, 63, 64, 65, 4095, 4096};

uint64_t length_of(uint64_t r) {
  switch (r & 3) {
  case 0:
    return (r >> 2) % 16;
  case 1:
    return (r >> 2) % 256;
  case 2:
    return (r >> 2) % 4097;
  default:
    return kEdges[(r >> 2) % 12];
  }
}

// Hash of n bytes: 8 at a time, little-endian, the last word padded with zeros.
uint64_t hash_bytes(const uint8_t* p, size_t n) {
  uint64_t h = 0x452821E638D01377ull ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xD1B54A32D192ED03ull;
  }
  if (i < n) {
    uint64_t w = 0;
    std::memcpy(&w, p + i, n - i);
    h = (h ^ w) * 0xD1B54A32D192ED03ull;
  }
  return h;
}

struct Regs {
  uint64_t rcx, rsi, rdi;
};

inline Regs movsb(uint8_t* dst, const uint8_t* src, uint64_t n, bool down) {
  if (down)
    asm volatile("std\n\trep movsb\n\tcld" : "+S"(src), "+D"(dst), "+c"(n) : : "memory", "cc");
  else
    asm volatile("rep movsb" : "+S"(src), "+D"(dst), "+c"(n) : : "memory");
  return {n, reinterpret_cast<uint64_t>(src), reinterpret_cast<uint64_t>(dst)};
}
inline Regs movsq(uint8_t* dst, const uint8_t* src, uint64_t n, bool down) {
  if (down)
    asm volatile("std\n\trep movsq\n\tcld" : "+S"(src), "+D"(dst), "+c"(n) : : "memory", "cc");
  else
    asm volatile("rep movsq" : "+S"(src), "+D"(dst), "+c"(n) : : "memory");
  return {n, reinterpret_cast<uint64_t>(src), reinterpret_cast<uint64_t>(dst)};
}
inline Regs stosb(uint8_t* dst, uint8_t al, uint64_t n) {
  asm volatile("rep stosb" : "+D"(dst), "+c"(n) : "a"(al) : "memory");
  return {n, 0, reinterpret_cast<uint64_t>(dst)};
}
// Flags start from cmp rcx, rcx (all six defined) so a zero count leaves them known.
inline Regs cmpsb(const uint8_t* p, const uint8_t* q, uint64_t n, uint64_t& f) {
  asm volatile("cmpq %%rcx, %%rcx\n\trepe cmpsb\n\tpushfq\n\tpopq %[f]"
               : "+S"(p), "+D"(q), "+c"(n), [f] "=r"(f)
               :
               : "memory", "cc");
  return {n, reinterpret_cast<uint64_t>(p), reinterpret_cast<uint64_t>(q)};
}
inline Regs scasb(const uint8_t* p, uint8_t al, uint64_t n, uint64_t& f) {
  asm volatile("cmpq %%rcx, %%rcx\n\trepne scasb\n\tpushfq\n\tpopq %[f]"
               : "+D"(p), "+c"(n), [f] "=r"(f)
               : "a"(al)
               : "memory", "cc");
  return {n, 0, reinterpret_cast<uint64_t>(p)};
}

template <bool kInject> struct Sink {
  uint64_t d[8];
  uint64_t n = 0, bad = ~uint64_t{0}, flip = 0;
  inline void put(uint64_t v) {
    if constexpr (kInject)
      if (n == bad) v ^= flip;
    uint64_t& lane = d[n & 7];
    lane = (lane ^ v) * 0xD1B54A32D192ED03ull;
    ++n;
  }
};

template <bool kInject> void string_body(ScalarPass& p) {
  std::unique_ptr<uint8_t[]> owned(new uint8_t[3 * kRegion + 64]);
  uint8_t* const buf = owned.get() + (64 - reinterpret_cast<uintptr_t>(owned.get()) % 64) % 64;
  const uint64_t base = reinterpret_cast<uint64_t>(buf);
  Sink<kInject> s;
  for (unsigned k = 0; k < 8; ++k) s.d[k] = 0xBE5466CF34E90C6Cull + k;
  uint64_t short_copy = ~uint64_t{0}, short_by = 0, copies = 0;
  if constexpr (kInject) {
    if (p.fault->signature == Signature::RepMovsbShort) {
      short_copy = p.fault->op % (kCheckpoints * p.steps * kStringStepCopies);
      short_by = 1 + p.fault->bit;
    } else if (p.fault->signature == Signature::Flip) {
      s.bad = p.fault->op;
      s.flip = uint64_t{1} << (p.fault->bit % 64);
    }
  }
  uint64_t state = p.seed;
  auto next = [&] { return mix64(state += 0x9E3779B97F4A7C15ull); };
  for (size_t i = 0; i < 3 * kRegion; i += 8) {
    const uint64_t w = next();
    std::memcpy(buf + i, &w, 8);
  }
  auto put_regs = [&](const Regs& r, bool with_rsi) {
    s.put(r.rcx);
    if (with_rsi) s.put(r.rsi - base);
    s.put(r.rdi - base);
  };

  for (unsigned cp = 0; cp < kCheckpoints; ++cp) {
    for (uint64_t step = 0; step < p.steps; ++step) {
      // Between separate buffers: rep movsb (the checked copy, at least a
      // byte), then rep movsq, each into a destination primed to differ.
      for (int q = 0; q < 2; ++q) {
        const uint64_t r1 = next(), r2 = next();
        uint64_t n = length_of(r1);
        if (q == 0 && n == 0) n = 1;
        const uint64_t bytes = q == 0 ? n : (n / 8) * 8;
        uint8_t* src = buf + kA + 64 + (r2 % 2048);
        uint8_t* dst = buf + kB + 64 + ((r2 >> 16) % 64);
        uint8_t* const primed = dst - kGuard;
        const uint8_t* const from = src - kGuard;
        for (size_t i = 0; i < bytes + 2 * kGuard; ++i) primed[i] = static_cast<uint8_t>(~from[i]);
        Regs r;
        if (q == 0) {
          uint64_t count = n;
          if constexpr (kInject)
            if (copies == short_copy) count = n - (short_by < n ? short_by : n);
          r = movsb(dst, src, count, false);
          if constexpr (kInject)
            if (copies == short_copy) r.rsi += n - count, r.rdi += n - count; // and rcx says it finished
          ++copies;
        } else {
          r = movsq(dst, src, n / 8, false);
        }
        s.put(hash_bytes(dst - kGuard, bytes + 2 * kGuard));
        put_regs(r, true);
      }
      // Overlapping, within C: forward with the destination below and
      // above the source, backward likewise; bytes, then quadwords.
      for (int q = 0; q < 6; ++q) {
        const uint64_t r1 = next(), r2 = next();
        const bool quads = q >= 4;
        const uint64_t n = quads ? length_of(r1) / 8 : length_of(r1);
        const uint64_t bytes = quads ? 8 * n : n;
        const uint64_t apart = 1 + (r2 % 256);
        uint8_t* lo = buf + kC + 64 + ((r2 >> 16) % 64);
        uint8_t* hi = lo + apart;
        const size_t span = apart + bytes + 2 * kGuard;
        std::memcpy(lo - kGuard, buf + kA + (r2 >> 32) % 1024, span);
        const bool down = q == 2 || q == 3 || q == 5;
        const bool dst_low = q == 0 || q == 3 || q == 4;
        uint8_t* dst = dst_low ? lo : hi;
        const uint8_t* src = dst_low ? hi : lo;
        const uint64_t last = bytes == 0 ? 0 : bytes - (quads ? 8 : 1);
        const Regs r = quads ? movsq(dst + (down ? last : 0), src + (down ? last : 0), n, down)
                             : movsb(dst + (down ? last : 0), src + (down ? last : 0), n, down);
        s.put(hash_bytes(lo - kGuard, span));
        put_regs(r, true);
      }
      {
        const uint64_t r1 = next(), r2 = next();
        const uint64_t n = length_of(r1);
        uint8_t* dst = buf + kB + 64 + (r2 % 2048);
        const Regs r = stosb(dst, static_cast<uint8_t>(r2 >> 32), n);
        s.put(hash_bytes(dst - kGuard, n + 2 * kGuard));
        put_regs(r, false);
      }
      {
        // Equal runs, except (15 times in 16) one byte of the second.
        const uint64_t r1 = next(), r2 = next();
        const uint64_t n = length_of(r1);
        const uint8_t* a = buf + kA + 64 + (r2 % 2048);
        uint8_t* b = buf + kB + 64 + ((r2 >> 16) % 2048);
        std::memcpy(b, a, n);
        if (n > 0 && (r2 >> 60) != 0) b[(r2 >> 32) % n] ^= static_cast<uint8_t>(1 + (r2 >> 56) % 255);
        uint64_t f;
        const Regs r = cmpsb(a, b, n, f);
        put_regs(r, true);
        s.put(f & kArith);
      }
      {
        // A byte of the run (three times in four), or any byte.
        const uint64_t r1 = next(), r2 = next();
        const uint64_t n = length_of(r1);
        const uint8_t* a = buf + kA + 64 + (r2 % 2048);
        const uint8_t al = n > 0 && (r2 >> 62) != 0 ? a[(r2 >> 32) % n] : static_cast<uint8_t>(r2 >> 24);
        uint64_t f;
        const Regs r = scasb(a, al, n, f);
        put_regs(r, false);
        s.put(f & kArith);
      }
    }
    p.checkpoints[cp] = reduce(s.d, 8);
  }
}

} // namespace

void string_pass(ScalarPass& p) { with_seam<string_body<false>, string_body<true>>(p); }

} // namespace kxstress::check
