// The parts of a vector kernel that every instruction set shares, written
// once: the pointer tables, the multiply-add rounds, the clamp, xor_mix,
// periodic_refresh and the counter-driven tail of a step. Each set's file
// instantiates them with a kernel type K from its own anonymous namespace,
// so every instantiation has internal linkage and is compiled with that
// set's flags only: the linker can never hand one set's copy to another.
//
// Why every step works through a record of pointers: the step is a separate
// function whose only argument is the record, built once per run. Each
// update loads its operands through the record's pointers and stores its
// result before the next one, so the load and store units work beside the
// arithmetic ones, every chain stays serial through memory, and the compiler
// can neither keep the vectors in registers across steps nor specialise the
// step to fixed addresses. The pointers themselves stay in L1, one load per
// group and round.
//
// The kernel type K provides:
//   V, kLanes                   the vector type and its float lanes
//   Record                      the record of pointers in the set's slot order:
//                               acc[16], step_counter, refresh (a RefreshTable)
//                               and the set's own slots
//   Tables                      the set's own tables the record points to
//   ld st add xor_ and_ or_     loads, stores and lane operations
//   splat(bits)                 a vector with every 32-bit lane set to bits
//   madd(a, b, c)               a * b + c of the set's chains
//   link(storage, pointers)     the set's own slots and tables
//   init_own(storage)           the set's own vectors (mix vectors, LCG constants)
//   mix(record)                 the periodic mixing, every kMixEvery steps
//   kMixEvery                   a power of two
//   kRefreshAddsGroup1          periodic_refresh also sets acc4 = y1 + x1
#pragma once
#include <cstdint>
#include <type_traits>
#include <utility>

#include "vector/step_attributes.h"
#include "vector/storage.h"

namespace kx::vector {

// The refresh table over vectors W::V. W is a type that names the vector
// (the kernel type, or a plain one where two files share a record): a
// vector type itself would lose its attributes as a template argument.
template <class W> struct RefreshTable {
  typename W::V* pairs[16][2]; // (row k, acc k)
  typename W::V* const* clamp; // acc0..acc15
};

// The refresh table type that K's record points to.
template <class K>
using RefreshOf = std::remove_const_t<std::remove_pointer_t<decltype(std::declval<typename K::Record>().refresh)>>;

// Every pointer a run hands its step, built once before the first step.
template <class K> struct Pointers {
  typename K::V* clamp[16]; // acc0..acc15, for the clamps
  typename K::Tables own;
  RefreshOf<K> refresh;
  typename K::Record record;
};

template <class K> using StorageOf = VectorStorage<K::kLanes>;

template <class K> void link(StorageOf<K>& s, Pointers<K>& p) {
  using V = typename K::V;
  for (int k = 0; k < 16; ++k) {
    V* acc = reinterpret_cast<V*>(s.acc[k]);
    p.clamp[k] = acc;
    p.record.acc[k] = acc;
    p.refresh.pairs[k][0] = reinterpret_cast<V*>(s.rows[k]);
    p.refresh.pairs[k][1] = acc;
  }
  p.refresh.clamp = p.clamp;
  p.record.step_counter = &s.step_counter;
  p.record.refresh = &p.refresh;
  K::link(s, p);
}

// (acc0, acc4), (acc1, acc5), (acc2, acc6), (acc3, acc7), (acc8, acc12), ... (acc11, acc15)
template <class V> void link_xor_pairs(V* const* acc, V** pairs) {
  for (int i = 0; i < 8; ++i) {
    const int first = i < 4 ? i : i + 4; // 0..3, 8..11
    pairs[2 * i] = acc[first];
    pairs[2 * i + 1] = acc[first + 4];
  }
}

// Initial rows, the accumulators loaded from them, the set's own vectors,
// counter 0.
template <class K> void init_storage(StorageOf<K>& s) {
  using V = typename K::V;
  fill_rows(&s.rows[0][0], K::kLanes);
  for (int k = 0; k < 16; ++k) K::st(reinterpret_cast<V*>(s.acc[k]), K::ld(reinterpret_cast<const V*>(s.rows[k])));
  K::init_own(s);
  s.step_counter = 0;
}

// clamp_exponent over the sixteen vectors of a table, in its order.
template <class K> void clamp_table(typename K::V* const* table) {
  const auto keep = K::splat(0x807FFFFFu);
  const auto force = K::splat(0x3F300000u);
  for (int k = 0; k < 16; ++k) K::st(table[k], K::or_(K::and_(K::ld(table[k]), keep), force));
}

// One round over the four groups g, each (v0, v1, v2, v3) = acc(4g)..acc(4g+3),
// for i = 0..3 in turn: v[i] = v[i+M] * v[i] + v[i+A], indices mod 4.
template <class K, int M, int A> inline void chain_round(typename K::V* const* acc) {
  for (int g = 0; g < 4; ++g) {
    typename K::V* const v[4] = {acc[4 * g], acc[4 * g + 1], acc[4 * g + 2], acc[4 * g + 3]}; // once per group
    for (int i = 0; i < 4; ++i) K::st(v[i], K::madd(K::ld(v[(i + M) & 3]), K::ld(v[i]), K::ld(v[(i + A) & 3])));
  }
}
template <class K> inline void round_a(typename K::V* const* acc) { chain_round<K, 1, 2>(acc); }
template <class K> inline void round_b(typename K::V* const* acc) { chain_round<K, 2, 1>(acc); }

// All sixteen vectors are read before any is written.
template <class K> KX_STEP_FN void xor_mix(typename K::V* const* p) {
  typename K::V t[8];
  for (int i = 0; i < 8; ++i) t[i] = K::xor_(K::ld(p[2 * i]), K::ld(p[2 * i + 1]));
  for (int i = 0; i < 8; ++i) K::st(p[2 * i], t[i]);
  for (int i = 0; i < 4; ++i) {
    const auto u = K::xor_(t[i], t[i + 4]);
    K::st(p[2 * i + 1], u);
    K::st(p[2 * (i + 4) + 1], u);
  }
}

template <class K> KX_STEP_FN void periodic_refresh(const RefreshOf<K>& r) {
  for (int k = 0; k < 16; ++k) K::st(r.pairs[k][0], K::ld(r.pairs[k][1]));
  K::st(r.pairs[0][1], K::add(K::ld(r.pairs[1][0]), K::ld(r.pairs[0][0]))); // acc0 = y0 + x0
  if constexpr (K::kRefreshAddsGroup1)
    K::st(r.pairs[4][1], K::add(K::ld(r.pairs[5][0]), K::ld(r.pairs[4][0]))); // acc4 = y1 + x1
  clamp_table<K>(r.clamp);
}

// The end of every step: the mixing keyed to the counter before its
// increment, the refresh to the counter after it.
template <class K> inline void periodic_work(const typename K::Record& s) {
  uint32_t* const counter = s.step_counter;
  if ((*counter & (K::kMixEvery - 1)) == 0) K::mix(s);
  const uint32_t next = *counter + 1;
  *counter = next;
  if ((next & (kRefreshEvery - 1)) == 0) periodic_refresh<K>(*s.refresh);
}

} // namespace kx::vector
