// The vector-integer pass, written once over an operations type V and
// instantiated inside each instruction set's file (anonymous namespace), so
// every copy has internal linkage and that file's flags only.
//
// From the generator's start (block_pass.h): the digest, four slots of one
// register each (W / 8 words per slot, slot 0 first); the operands X, Y and
// Z (W / 8 draws each, lowest bit set so no 64-bit lane is ever zero); a
// table of 256 32-bit words (128 draws, low half first) and one of 128
// 64-bit words (128 draws). Each step computes, from X, Y and Z, in this
// order (the lane-wise forms work within each 128-bit lane, as x86 does):
//    0- 5  add and sub at 8, 16 and 32 bits             (X, Y)
//    6-13  adds, subs at 8 and 16 bits, signed and unsigned
//   14-20  mullo16, mulhi16, mulhi16 unsigned, mullo32, mul_epu32, mul_epi32,
//          madd16
//   21     B = blendv8(X, Y, Z)          22  E = blend16(X, Y, 0xCC)
//   23-25  cmpeq8(X, B), cmpeq16(X, E), cmpeq32(X, E)
//   26-28  cmpgt at 8, 16 and 32 bits    29  pshufb(X, Y)
//   30-33  hx = srai16(X, 7), hy = srai16(Y, 7), packs16(hx, hy), packus16
//   34-37  wx = srai32(X, 15), wy = srai32(Y, 15), packs32(wx, wy), packus32
//   38-45  unpacklo, unpackhi at 8, 16, 32 and 64 bits (X, Y)
//   46-53  sll16, sll32, sll64, srl16, srl32, srl64, sra16, sra32 of X by
//          the count (Z's lowest word) & 31
// and at 256 bits also
//   54-56  sllv32, srlv32, srav32 of X by Z & 63 in each 32-bit lane
//   57-58  sllv64, srlv64 of X by Y & 127 in each 64-bit lane
//   59     gather32(table32, X & 255)
//   60     mask_gather32(X, table32, Y >> 24, mask Z's sign bits)
//   61     gather64(table64, the low four 32-bit lanes of Z & 127)
// Each result folds into slot (its number) % 4, 64-bit lane by lane, as
// t = d ^ r; d = t + (t << 7); then every 64-bit lane of X, Y and Z steps by
// xorshift (13, 7, 17). The operands never depend on the results, so a
// corrupted result changes its slot for good: nothing later can cancel it.
#pragma once
#include <cstdint>

#include "check/block_ops.h"
#include "check/lane_ops.h"

namespace kxstress::check {
namespace {

template <class V, bool kInject> void vector_integer_body(BlockPass& p) {
  using I = typename V::R;
  constexpr unsigned N = 2 * V::kLanes; // 64-bit words to a register
  constexpr uint64_t R = N == 2 ? kVectorIntegerResults : kVectorIntegerAvx2Results;
  Generator g(kVectorIntegerTag, p.seed);
  alignas(32) uint64_t w[4 * N];
  for (uint64_t& x : w) x = g.next();
  I d[4];
  for (unsigned k = 0; k < 4; ++k) d[k] = V::load(&w[k * N]);
  alignas(32) uint64_t o[3][N];
  for (auto& row : o)
    for (uint64_t& x : row) x = g.next() | 1;
  I x = V::load(o[0]), y = V::load(o[1]), z = V::load(o[2]);
  alignas(32) uint32_t t32[256];
  alignas(32) uint64_t t64[128];
  for (unsigned k = 0; k < 128; ++k) {
    const uint64_t v = g.next();
    t32[2 * k] = static_cast<uint32_t>(v);
    t32[2 * k + 1] = static_cast<uint32_t>(v >> 32);
  }
  for (uint64_t& v : t64) v = g.next();

  uint64_t bad_step = ~uint64_t{0}, bad_index = 0;
  I flip{};
  if constexpr (kInject) {
    bad_step = p.fault->op / R;
    bad_index = p.fault->op % R;
    flip = one_bit(p.fault->bit, 64 * N, V::load);
  }
  uint64_t step = 0;
  unsigned j = 0;
  auto res = [&](I r) {
    if constexpr (kInject)
      if (step == bad_step && j == bad_index) r = V::xor_(r, flip);
    const I t = V::xor_(d[j % 4], r);
    d[j % 4] = V::add64(t, V::template slli64<7>(t));
    ++j;
    return r;
  };

  for (unsigned c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < p.blocks_per_checkpoint; ++i, ++step) {
      j = 0;
      res(V::add8(x, y));
      res(V::sub8(x, y));
      res(V::add16(x, y));
      res(V::sub16(x, y));
      res(V::add32(x, y));
      res(V::sub32(x, y));
      res(V::adds8(x, y));
      res(V::addsu8(x, y));
      res(V::subs8(x, y));
      res(V::subsu8(x, y));
      res(V::adds16(x, y));
      res(V::addsu16(x, y));
      res(V::subs16(x, y));
      res(V::subsu16(x, y));
      res(V::mullo16(x, y));
      res(V::mulhi16(x, y));
      res(V::mulhiu16(x, y));
      res(V::mullo32(x, y));
      res(V::mulu32(x, y));
      res(V::muls32(x, y));
      res(V::madd16(x, y));
      const I b = res(V::blendv8(x, y, z));
      const I e = res(V::blend16_cc(x, y));
      res(V::cmpeq8(x, b));
      res(V::cmpeq16(x, e));
      res(V::cmpeq32(x, e));
      res(V::cmpgt8(x, y));
      res(V::cmpgt16(x, y));
      res(V::cmpgt32(x, y));
      res(V::shuffle8(x, y));
      const I hx = res(V::template srai16<7>(x)), hy = res(V::template srai16<7>(y));
      res(V::packs16(hx, hy));
      res(V::packus16(hx, hy));
      const I wx = res(V::template srai32<15>(x)), wy = res(V::template srai32<15>(y));
      res(V::packs32(wx, wy));
      res(V::packus32(wx, wy));
      res(V::unpacklo8(x, y));
      res(V::unpackhi8(x, y));
      res(V::unpacklo16(x, y));
      res(V::unpackhi16(x, y));
      res(V::unpacklo32(x, y));
      res(V::unpackhi32(x, y));
      res(V::unpacklo64(x, y));
      res(V::unpackhi64(x, y));
      const __m128i count = _mm_and_si128(V::low128(z), _mm_set_epi64x(0, 31));
      res(V::sll16(x, count));
      res(V::sll32(x, count));
      res(V::sll64(x, count));
      res(V::srl16(x, count));
      res(V::srl32(x, count));
      res(V::srl64(x, count));
      res(V::sra16(x, count));
      res(V::sra32(x, count));
      if constexpr (N == 4) {
        const I c32 = V::and_(z, V::set1_32(63));
        res(V::sllv32(x, c32));
        res(V::srlv32(x, c32));
        res(V::srav32(x, c32));
        const I c64 = V::and_(y, V::set1_64(127));
        res(V::sllv64(x, c64));
        res(V::srlv64(x, c64));
        res(V::gather32(t32, V::and_(x, V::set1_32(255))));
        res(V::mask_gather32(x, t32, V::template srli32<24>(y), z));
        res(V::gather64(t64, V::low128(V::and_(z, V::set1_32(127)))));
      }
      x = lane_xorshift<V>(x);
      y = lane_xorshift<V>(y);
      z = lane_xorshift<V>(z);
    }
    for (unsigned k = 0; k < 4; ++k) V::store(&w[k * N], d[k]);
    p.checkpoints[c] = reduce(w, 4 * N);
  }
}

template <class V> void vector_integer(BlockPass& p) {
  with_seam<vector_integer_body<V, false>, vector_integer_body<V, true>>(p);
}

} // namespace
} // namespace kxstress::check
