// The clmul checks' pass, written once over an operations type V and
// instantiated inside each instruction set's file (anonymous namespace), so
// every copy has internal linkage and that file's flags only. V holds
// kLanes streams in one register R (kLanes 128-bit lanes, stream kLanes * q
// + l in lane l of register q): PCLMULQDQ one, VPCLMULQDQ two or four.
//
// From the generator's start (block_pass.h): the eight digest words, then
// for each of four streams the operands a and b (two draws each, low half
// first, every 64-bit lane with its lowest bit set so that it never becomes
// zero); stream s's digest slot is lane s of the digest registers. Each
// block, for each register q in turn, the four products
//   clmul(a, b, 0x00), (0x01), (0x10), (0x11)     results q * 4 + 0..3
// (imm bit 0 picks a's half, bit 4 b's) fold into its slots; then each
// 64-bit lane of a and of b steps by xorshift: x ^= x << 13; x ^= x >> 7;
// x ^= x << 17. A result is the register of products; a fault flips `bit`
// modulo its width.
#pragma once
#include <cstdint>

#include "check/block_ops.h"
#include "check/lane_ops.h"

namespace kxstress::check {
namespace {

template <class V, bool kInject> void clmul_body(BlockPass& p) {
  using R = typename V::R;
  constexpr unsigned S = kClmulStreams, L = V::kLanes, Q = S / L;
  constexpr uint64_t kResults = 4 * Q;
  static_assert(S % L == 0 && S == 4);
  Generator g(kClmulTag, p.seed);
  Digest dw(g);
  R d[Q], a[Q], b[Q];
  for (unsigned q = 0; q < Q; ++q) d[q] = V::load(&dw.w[2 * L * q]);
  alignas(64) uint64_t wa[2 * S], wb[2 * S];
  for (unsigned s = 0; s < S; ++s) {
    wa[2 * s] = g.next() | 1;
    wa[2 * s + 1] = g.next() | 1;
    wb[2 * s] = g.next() | 1;
    wb[2 * s + 1] = g.next() | 1;
  }
  for (unsigned q = 0; q < Q; ++q) {
    a[q] = V::load(&wa[2 * L * q]);
    b[q] = V::load(&wb[2 * L * q]);
  }

  uint64_t bad_block = ~uint64_t{0}, bad_index = 0;
  R flip{};
  if constexpr (kInject) {
    bad_block = p.fault->op / kResults;
    bad_index = p.fault->op % kResults;
    flip = one_bit(p.fault->bit, 128 * L, V::load);
  }
  uint64_t block = 0;
  auto res = [&](unsigned j, R v) {
    if constexpr (kInject)
      if (block == bad_block && j == bad_index) v = V::xor_(v, flip);
    return v;
  };

  for (unsigned c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < p.blocks_per_checkpoint; ++i, ++block) {
#pragma GCC unroll 4
      for (unsigned q = 0; q < Q; ++q) {
        const R p0 = res(4 * q + 0, V::template clmul<0x00>(a[q], b[q]));
        const R p1 = res(4 * q + 1, V::template clmul<0x01>(a[q], b[q]));
        const R p2 = res(4 * q + 2, V::template clmul<0x10>(a[q], b[q]));
        const R p3 = res(4 * q + 3, V::template clmul<0x11>(a[q], b[q]));
        d[q] = lane_fold<V>(lane_fold<V>(lane_fold<V>(lane_fold<V>(d[q], p0), p1), p2), p3);
        a[q] = lane_xorshift<V>(a[q]);
        b[q] = lane_xorshift<V>(b[q]);
      }
    }
    for (unsigned q = 0; q < Q; ++q) V::store(&dw.w[2 * L * q], d[q]);
    p.checkpoints[c] = dw.checkpoint();
  }
}

template <class V> void run_clmul(BlockPass& p) { with_seam<clmul_body<V, false>, clmul_body<V, true>>(p); }

} // namespace
} // namespace kxstress::check
