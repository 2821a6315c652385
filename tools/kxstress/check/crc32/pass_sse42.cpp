#include "check/baseline.h"

// The crc32 check's pass: SSE4.2's crc32 instruction in all four widths.
// Compiled with SSE4.2, which the gate tests.
//
// From the generator's start (block_pass.h): the eight digest words, then
// the starting value c, 32 bits of one draw. Each block draws eight words,
// 64 bytes in little-endian order, and runs four chains over them, all from
// where they stood (all from c in the first block):
//   b: crc32b over the 64 bytes      results 0..63
//   w: crc32w over the 32 halfwords  results 64..95
//   l: crc32l over the 16 dwords     results 96..111
//   q: crc32q over the 8 qwords      results 112..119
// The instruction is the raw CRC-32C update (no inversions), so on a correct
// processor the four chains agree after every block. Block k then folds
// (b | w << 32, l | q << 32) into slot k % 4. A result is the 32-bit CRC.
// A corrupted result changes its chain's value at the end of the block: the
// remaining updates are a bijection of the CRC for the same data.
#include <nmmintrin.h>

#include "check/block_ops.h"

namespace kxstress::check {
namespace {

template <bool kInject> void crc32_body(BlockPass& p) {
  Generator g(kCrc32Tag, p.seed);
  Digest d(g);
  const uint32_t c0 = static_cast<uint32_t>(g.next());
  uint32_t cb = c0, cw = c0, cl = c0;
  uint64_t cq = c0;

  uint64_t bad_block = ~uint64_t{0}, bad_index = 0;
  uint32_t flip = 0;
  if constexpr (kInject) {
    bad_block = p.fault->op / kCrc32BlockResults;
    bad_index = p.fault->op % kCrc32BlockResults;
    flip = uint32_t{1} << (p.fault->bit % 32);
  }

  uint64_t block = 0;
  for (unsigned c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < p.blocks_per_checkpoint; ++i, ++block) {
      uint64_t m[8];
      for (uint64_t& x : m) x = g.next();
      const bool hit = kInject && block == bad_block;
      for (unsigned k = 0; k < 64; ++k) {
        cb = _mm_crc32_u8(cb, static_cast<uint8_t>(m[k / 8] >> (8 * (k % 8))));
        if constexpr (kInject)
          if (hit && bad_index == k) cb ^= flip;
      }
      for (unsigned k = 0; k < 32; ++k) {
        cw = _mm_crc32_u16(cw, static_cast<uint16_t>(m[k / 4] >> (16 * (k % 4))));
        if constexpr (kInject)
          if (hit && bad_index == 64 + k) cw ^= flip;
      }
      for (unsigned k = 0; k < 16; ++k) {
        cl = _mm_crc32_u32(cl, static_cast<uint32_t>(m[k / 2] >> (32 * (k % 2))));
        if constexpr (kInject)
          if (hit && bad_index == 96 + k) cl ^= flip;
      }
      for (unsigned k = 0; k < 8; ++k) {
        cq = _mm_crc32_u64(cq, m[k]);
        if constexpr (kInject)
          if (hit && bad_index == 112 + k) cq ^= flip;
      }
      d.fold(block % 4, cb | (uint64_t{cw} << 32), cl | (cq << 32));
    }
    p.checkpoints[c] = d.checkpoint();
  }
}

} // namespace

void crc32_sse42_pass(BlockPass& p) { with_seam<crc32_body<false>, crc32_body<true>>(p); }

} // namespace kxstress::check
