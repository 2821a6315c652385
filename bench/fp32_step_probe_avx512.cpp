// What holds the fp32 checked pass below the core's FMA peak: 512-bit
// microkernels, one CPU, each a piece of the pass's step beside FMA chains,
// results per second of the thread's own CPU time (medians of 7) over the
// bare chains' rate. Built with -mavx512f; run only where AVX-512F is.
//   kx_fp32_step_probe      (pin it: taskset -c N)
// GCC 12's AVX-512 intrinsics pass _mm512_undefined_* as the unused merge
// source, which -Wmaybe-uninitialized reports inside the header.
#if defined(__GNUC__) && !defined(__clang__)
#  pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

using I = __m512i;
inline I bits(__m512 v) { return _mm512_castps_si512(v); }

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// C chains x = fma(x, a[k % 4], b[k % 4]) over R rounds a step. kFold: each
// round's results xored into a digest slot, then d = t + (t << 7) (as the
// pass's fold), every round but the last into slot 0, the last (after the
// perturbation) into slot 1; kSerialFold: through the slot one three-way
// xor after another instead (a serial chain of C / 2 + 2). kXorshift: u's three shifts and xors a step;
// kPerturb: then chain J (the step mod 8) xored with u's mantissa bits and
// its halves swapped. kAlternate: two pairs of slots and two u, by step.
template <int C, int R, bool kFold, bool kXorshift, bool kPerturb, bool kAlternate, bool kSerialFold = false>
double run(uint64_t n) {
  __m512 x[C], a[4], b[4];
  for (int k = 0; k < C; ++k) x[k] = _mm512_set1_ps(1.0f + 0.01f * float(k));
  for (int k = 0; k < 4; ++k) {
    a[k] = _mm512_set1_ps(0.6f + 0.03f * float(k));
    b[k] = _mm512_set1_ps(0.3f + 0.02f * float(k));
    __asm__("" : "+v"(a[k]), "+v"(b[k])); // opaque: no closed form
  }
  I d[2][2] = {}, u[2] = {_mm512_set1_epi32(12345), _mm512_set1_epi32(54321)};
  const I mant = _mm512_set1_epi32(0x007FFFFF);
  // The chains' xor first (the compiler may take it as a tree), then the
  // slot: three operations on the slot's own chain, as in the pass, where
  // the xor of the round's results does not depend on the slot.
  auto fold = [&](I& slot) {
    I t = bits(x[0]);
    for (int k = 1; k < C; ++k) t = _mm512_xor_si512(t, bits(x[k]));
    if constexpr (kSerialFold) {
      t = slot;
      for (int k = 0; k < C; k += 2) t = _mm512_ternarylogic_epi32(t, bits(x[k]), bits(x[k + 1]), 0x96);
    } else {
      t = _mm512_xor_si512(slot, t);
    }
    slot = _mm512_add_epi64(t, _mm512_slli_epi64(t, 7));
  };
  const double t0 = cpu_seconds();
  for (uint64_t i = 0; i < n; ++i) {
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      const int p = kAlternate ? j % 2 : 0;
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        for (int k = 0; k < C; ++k) x[k] = _mm512_fmadd_ps(x[k], a[k % 4], b[k % 4]);
        if (kFold && r + 1 < R) fold(d[p][0]);
      }
      if constexpr (kXorshift) {
        I& v = u[p];
        v = _mm512_xor_si512(v, _mm512_slli_epi32(v, 13));
        v = _mm512_xor_si512(v, _mm512_srli_epi32(v, 17));
        v = _mm512_xor_si512(v, _mm512_slli_epi32(v, 5));
        if constexpr (kPerturb) {
          const I e = _mm512_xor_si512(bits(x[j % C]), _mm512_and_si512(v, mant));
          x[j % C] = _mm512_castsi512_ps(_mm512_shuffle_i32x4(e, e, 0x4e));
        }
      }
      if constexpr (kFold) fold(d[p][1]);
    }
  }
  const double s = cpu_seconds() - t0;
  for (int k = 0; k < C; ++k) __asm__ volatile("" : : "v"(x[k]));
  __asm__ volatile("" : : "v"(d[0][0]), "v"(d[0][1]), "v"(d[1][0]), "v"(d[1][1]), "v"(u[0]), "v"(u[1]));
  return double(n) * 8 * R * C * 16 / s;
}

// Twelve chains and twelve operations a step on registers of their own
// (xor, shift or float add), none carried into the chains.
template <int kOp> double beside(uint64_t n) {
  __m512 x[12];
  for (int k = 0; k < 12; ++k) x[k] = _mm512_set1_ps(1.0f + 0.01f * float(k));
  __m512 m = _mm512_set1_ps(0.999f), c = _mm512_set1_ps(0.001f);
  I y[6], z = _mm512_set1_epi32(77);
  for (int k = 0; k < 6; ++k) y[k] = _mm512_set1_epi32(k + 1);
  __asm__("" : "+v"(m), "+v"(c), "+v"(z));
  const double t0 = cpu_seconds();
  for (uint64_t i = 0; i < n; ++i) {
    for (int k = 0; k < 12; ++k) x[k] = _mm512_fmadd_ps(x[k], m, c);
    for (int k = 0; k < 12; ++k) {
      if constexpr (kOp == 0) y[k % 6] = _mm512_xor_si512(y[k % 6], z);
      if constexpr (kOp == 1) y[k % 6] = _mm512_slli_epi64(y[k % 6], 1);
      if constexpr (kOp == 2) y[k % 6] = bits(_mm512_add_ps(_mm512_castsi512_ps(y[k % 6]), _mm512_castsi512_ps(z)));
    }
  }
  const double s = cpu_seconds() - t0;
  for (int k = 0; k < 12; ++k) __asm__ volatile("" : : "v"(x[k]));
  for (int k = 0; k < 6; ++k) __asm__ volatile("" : : "v"(y[k]));
  return double(n) * 12 * 16 / s;
}

template <class F> double median7(F f) {
  std::vector<double> v;
  for (int i = 0; i < 7; ++i) v.push_back(f());
  std::sort(v.begin(), v.end());
  return v[3];
}

} // namespace

int main() {
  constexpr uint64_t n = 1 << 17;
  const double peak = median7([] { return run<12, 1, false, false, false, false>(n); });
  struct Row {
    const char* what;
    double (*fn)(uint64_t);
  };
  const Row rows[] = {
      {"12 chains and 12 independent xors a step", &beside<0>},
      {"12 chains and 12 independent shifts a step", &beside<1>},
      {"12 chains and 12 independent float adds a step", &beside<2>},
      {"12 chains, every result folded", &run<12, 1, true, false, false, false>},
      {"12 chains, every result folded serially through the slot", &run<12, 1, true, false, false, false, true>},
      {"12 chains and the xorshift of u alone", &run<12, 1, false, true, false, false>},
      {"the pass's step: 8 chains, 2 rounds, folds, xorshift, perturbation", &run<8, 2, true, true, true, false>},
      {"the same, 4 rounds a step", &run<8, 4, true, true, true, false>},
      {"the same with 12 chains", &run<12, 2, true, true, true, false>},
      {"12 chains, slots and u alternating by step", &run<12, 2, true, true, true, true>},
      {"16 chains", &run<16, 2, true, true, true, false>},
      {"16 chains, slots and u alternating by step", &run<16, 2, true, true, true, true>},
  };
  std::printf("| 512-bit microkernel, one CPU | fp32 results/s | of 12 bare FMA chains (%.3g) |\n|---|---|---|\n",
              peak);
  for (const Row& r : rows) {
    const double v = median7([&] { return r.fn(n); });
    std::printf("| %s | %.3g | %.2f |\n", r.what, v, v / peak);
  }
}
