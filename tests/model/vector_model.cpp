/*
 * Computes what the vector kernels compute, one lane at a time, so results can be compared bit by
 * bit. step applies the multiply-add rounds of the chosen kernel to the accumulators, adds its
 * bitwise mixing when step_counter reaches a multiple of 32 or 64, then advances the counter and
 * sometimes refreshes the rows. All float arithmetic goes through small helpers that settle NaN
 * operands first and then round explicitly. Operand order is therefore part of the result, even
 * for additions and multiplications.
 */
#include "vector_model.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace model {

uint32_t bits_of(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  return u;
}
float float_of(uint32_t u) {
  float v;
  std::memcpy(&v, &u, 4);
  return v;
}
// Keeps the sign and mantissa bits, clears the exponent and sets the bits of 0x3F300000. The
// magnitude ends up in [0.6875, 1), whatever came in: 0.0 and 2.0 both become 0.6875, and
// infinities and NaNs become finite.
float clamp_exponent(float v) { return float_of((bits_of(v) & 0x807FFFFFu) | 0x3F300000u); }

namespace {

// Sets the top mantissa bit, which marks a NaN as quiet, and keeps the rest: 0x7F800001 becomes
// 0x7FC00001.
float quiet(float v) { return float_of(bits_of(v) | 0x00400000u); }
bool nan(float v) { return std::isnan(v); }

NanRule rule_from_environment() {
  const char* v = std::getenv("KX_MODEL_NAN_RULE");
  return v != nullptr && std::strcmp(v, "x87") == 0 ? NanRule::X87 : NanRule::Sse;
}
// The environment is read once, at program start; later changes to the variable have no effect,
// while set_nan_rule does.
NanRule current_rule = rule_from_environment();

} // namespace

NanRule nan_rule() { return current_rule; }
void set_nan_rule(NanRule rule) { current_rule = rule; }

// At least one operand must be a NaN, because the first line returns b without testing it. Under
// X87, 0x7FC00001 beats 0x7F800002: the first is quiet, and that is decided before the
// significands are compared.
float pick_nan(float a, float b) {
  if (!nan(a)) return quiet(b);
  if (!nan(b) || current_rule == NanRule::Sse) return quiet(a);
  const uint32_t x = bits_of(a), y = bits_of(b);
  const bool qx = (x & 0x00400000u) != 0, qy = (y & 0x00400000u) != 0;
  if (qx != qy) return quiet(qx ? a : b);
  if ((x & 0x007FFFFFu) != (y & 0x007FFFFFu)) return quiet((x & 0x007FFFFFu) > (y & 0x007FFFFFu) ? a : b);
  return quiet((x >> 31) == 0 ? a : b);
}

namespace {

// Volatile operands keep the compiler from folding or reordering the
// arithmetic; each operation is rounded on its own.
float mul(float a, float b) {
  // NaNs are settled before the arithmetic, so the result does not depend on how the host or the
  // compiler orders the operands.
  if (nan(a) || nan(b)) return pick_nan(a, b);
  volatile float x = a, y = b;
  return x * y;
}
float add(float a, float b) {
  if (nan(a) || nan(b)) return pick_nan(a, b);
  volatile float x = a, y = b;
  return x + y;
}
// a * b + c with one rounding, without trusting the C library's fmaf (some
// runtimes compute it with two roundings). The product of two floats is exact
// in double; the sum is made exact as s + e, rounded to odd in double, and
// rounded once more to float, which is then the correctly rounded result.
float fused(float a, float b, float c) {
  volatile double p = static_cast<double>(a) * static_cast<double>(b);
  const double cd = c;
  volatile double s = p + cd;
  // An infinite or NaN sum has no usable error term, since the subtractions below could give
  // infinity minus infinity.
  if (!std::isfinite(s)) return static_cast<float>(s);
  const double bb = s - p;
  // e is exactly what rounding p + cd to double lost, whichever of the two is larger.
  const double e = (p - (s - bb)) + (cd - bb);
  double odd = s;
  if (e != 0) {
    uint64_t u;
    std::memcpy(&u, &odd, 8);
    // An odd last bit records that something was lost, so a sum just beside the midpoint of two
    // floats is not taken for a tie. An even s moves one step towards the exact sum: up in
    // magnitude when e has the sign of s, otherwise down. An odd s already carries the mark.
    if ((u & 1) == 0) u += ((e > 0) == (s > 0)) ? 1 : uint64_t(-1);
    std::memcpy(&odd, &u, 8);
  }
  return static_cast<float>(odd);
}
// The NaN order here is a, b, c under either rule; set_nan_rule does not affect fused operations.
float fma(float a, float b, float c) {
  if (nan(a)) return quiet(a);
  if (nan(b)) return quiet(b);
  if (nan(c)) return quiet(c);
  return fused(a, b, c);
}
uint64_t rotl(uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }

using Lane = float[16];

void xor_into(Lane& dst, const Lane& a, const Lane& b, int lanes) {
  for (int i = 0; i < lanes; ++i) dst[i] = float_of(bits_of(a[i]) ^ bits_of(b[i]));
}

// The two 64-bit lanes of an SSE2 vector.
void get64(const Lane& v, uint64_t out[2]) { std::memcpy(out, v, 16); }
void put64(Lane& v, const uint64_t in[2]) { std::memcpy(v, in, 16); }

} // namespace

VectorModel::VectorModel(Kernel k) : kernel(k), lanes(lanes_of(k)), acc{}, rows{}, mix{}, step_counter(0) {
  static const float c[4][4] = {{1.001f, 1.003f, 0.999f, 0.123f},
                                {1.111f, 1.222f, 0.888f, 0.234f},
                                {1.333f, 1.444f, 0.777f, 0.345f},
                                {1.555f, 1.666f, 0.666f, 0.456f}};
  // Lane i starts from f = i * 0.001, so the lanes differ: row 0 holds about 1.001 in lane 0 and
  // 1.004 in lane 3.
  for (int i = 0; i < lanes; ++i) {
    const float f = mul(static_cast<float>(i), 0.001f);
    for (int g = 0; g < 4; ++g) {
      rows[4 * g + 0][i] = add(f, c[g][0]);
      rows[4 * g + 1][i] = add(mul(f, 2.0f), c[g][1]);
      volatile float cg = c[g][2], fv = f;
      rows[4 * g + 2][i] = cg - fv;
      rows[4 * g + 3][i] = add(mul(f, 0.3f), c[g][3]);
    }
  }
  std::memcpy(acc, rows, sizeof acc);
  const uint64_t m[4] = {0x9E3779B97F4A7C15ull, 0xBF58476D1CE4E5B9ull, 0x94D049BB133111EBull, 0xC4CEB9FE1A85EC53ull};
  for (int j = 0; j < 4; ++j) mix[j][0] = mix[j][1] = m[j];
}

void VectorModel::xor_mix() {
  float t[8][16];
  for (int p = 0; p < 8; ++p) {
    // p = 0..3 pairs vectors 0-3 with 4-7, and p = 4..7 pairs 8-11 with 12-15.
    const int first = p < 4 ? p : p + 4;
    xor_into(t[p], acc[first], acc[first + 4], lanes);
  }
  for (int p = 0; p < 8; ++p) std::memcpy(acc[p < 4 ? p : p + 4], t[p], sizeof t[p]);
  for (int p = 0; p < 4; ++p) {
    // Vector 4 becomes the XOR of the old vectors 0, 4, 8 and 12, and vector 12 gets a copy.
    // Vectors 4-7 and 12-15 are thus equal afterwards.
    xor_into(acc[p + 4], t[p], t[p + 4], lanes);
    std::memcpy(acc[p + 12], acc[p + 4], sizeof acc[p + 4]);
  }
}

void VectorModel::lcg_mix() {
  uint32_t l[4][8];
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 8; ++i) l[k][i] = bits_of(acc[k][i]) * 1664525u + 1013904223u;
  // Per 128-bit half, result lane j takes source lane list[j].
  static const int sh1[4] = {1, 3, 2, 0}, sh2[4] = {2, 0, 3, 1}, sh3[4] = {3, 1, 0, 2};
  for (int i = 0; i < 8; ++i) {
    // Lanes move within their own 128-bit half: for i = 5, half is 4 and j is 1, so acc[0][5]
    // takes lane 4 + 3 = 7 of l[1].
    const int half = i & ~3, j = i & 3;
    acc[0][i] = float_of(l[0][i] ^ l[1][half + sh1[j]]);
    acc[1][i] = float_of(l[1][i] ^ l[2][half + sh2[j]]);
    acc[2][i] = float_of(l[2][i] ^ l[3][half + sh3[j]]);
  }
  for (int i = 0; i < 8; ++i) acc[3][i] = float_of(l[3][i] ^ (bits_of(acc[0][i]) >> 5));
}

void VectorModel::lane_mix() {
  uint64_t a[4][2];
  for (int k = 0; k < 4; ++k) get64(acc[4 * k], a[k]);
  for (int h = 0; h < 2; ++h) {
    // Takes all four inputs before a is overwritten. The mix vectors are read here but not
    // changed.
    const uint64_t t0 = mix[0][h] ^ a[0][h], t1 = mix[1][h] ^ a[1][h];
    const uint64_t t2 = mix[2][h] ^ a[2][h], t3 = mix[3][h] ^ a[3][h];
    a[0][h] = rotl(t1, 11) + t0;
    a[1][h] = rotl(t2, 17) ^ t1;
    a[2][h] = (t3 >> 7) + t2;
    a[3][h] = (t0 << 5) ^ t3;
  }
  for (int k = 0; k < 4; ++k) put64(acc[4 * k], a[k]);
}

void VectorModel::clamp_all() {
  for (auto& v : acc)
    for (int i = 0; i < lanes; ++i) v[i] = clamp_exponent(v[i]);
}

void VectorModel::refresh() {
  // The rows must be saved first: the sums read them, and they keep the values from before the
  // clamp.
  std::memcpy(rows, acc, sizeof rows);
  for (int i = 0; i < lanes; ++i) acc[0][i] = add(rows[1][i], rows[0][i]);
  if (kernel == Kernel::Sse2 || kernel == Kernel::Avx512)
    for (int i = 0; i < lanes; ++i) acc[4][i] = add(rows[5][i], rows[4][i]);
  clamp_all();
}

void VectorModel::step() {
  const bool fused = kernel != Kernel::Sse2 && kernel != Kernel::AvxPlain;
  // v[i] = x * v[i] + y with (x, y) the members at offsets (p, q) in the group.
  auto round = [&](int p, int q) {
    for (int g = 0; g < 4; ++g) {
      float(*v)[16] = acc + 4 * g;
      for (int i = 0; i < 4; ++i)
        for (int l = 0; l < lanes; ++l) {
          // Updates are in place, so later members see earlier results: in round(1, 2), v[2] uses
          // the old v[3] but the new v[0].
          const float x = v[(i + p) % 4][l], y = v[i][l], z = v[(i + q) % 4][l];
          v[i][l] = fused ? fma(x, y, z) : add(mul(x, y), z);
        }
    }
  };
  switch (kernel) {
  case Kernel::Sse2: {
    round(1, 2);
    for (int h = 0; h < 2; ++h) {
      uint64_t* m0 = &mix[0][h];
      uint64_t* m1 = &mix[1][h];
      uint64_t* m2 = &mix[2][h];
      uint64_t* m3 = &mix[3][h];
      *m0 ^= *m1;
      *m1 = *m2 + *m1;
      *m2 ^= *m3;
      *m3 = *m0 + *m3;
      *m0 = (*m1 >> 13) + *m0;
      *m1 = (*m2 << 17) ^ *m1;
    }
    for (int g = 0; g < 4; ++g) {
      float(*v)[16] = acc + 4 * g;
      // The order matters: v[1] adds v[2] before it is XORed, while v[3] adds the new v[0].
      xor_into(v[0], v[1], v[0], lanes);
      for (int l = 0; l < lanes; ++l) v[1][l] = add(v[2][l], v[1][l]);
      xor_into(v[2], v[3], v[2], lanes);
      for (int l = 0; l < lanes; ++l) v[3][l] = add(v[0][l], v[3][l]);
    }
    // The counter is tested before it advances, so the first step from 0 mixes, and then each 64th
    // after it.
    if ((step_counter & 63) == 0) lane_mix();
    break;
  }
  case Kernel::AvxFma:
  case Kernel::AvxPlain:
    round(1, 2);
    if (kernel == Kernel::AvxFma) round(1, 2);
    round(2, 1);
    if ((step_counter & 63) == 0) xor_mix();
    break;
  case Kernel::Avx2: {
    round(1, 2);
    round(1, 2);
    round(2, 1);
    float p[8], q[8], s[8], u[8];
    static const int qi[8] = {2, 3, 0, 1, 6, 7, 4, 5}, si[8] = {1, 0, 3, 2, 5, 4, 7, 6};
    for (int i = 0; i < 8; ++i) {
      // These four are copied out before acc[0..3] change. p joins the upper halves of vectors 4
      // and 12, and u the lower halves of 3 and 11; q and s reorder lanes within each half.
      p[i] = i < 4 ? acc[4][i + 4] : acc[12][i];
      q[i] = acc[9][qi[i]];
      s[i] = acc[14][si[i]];
      u[i] = i < 4 ? acc[3][i] : acc[11][i - 4];
    }
    for (int i = 0; i < 8; ++i) acc[0][i] = fma(q[i], p[i], acc[2][i]);
    for (int i = 0; i < 8; ++i) acc[1][i] = fma(s[i], q[i], acc[3][i]);
    // Uses the acc[0] just computed, as the next line uses the new acc[1].
    for (int i = 0; i < 8; ++i) acc[2][i] = fma(u[i], s[i], acc[0][i]);
    for (int i = 0; i < 8; ++i) acc[3][i] = fma(p[i], u[i], acc[1][i]);
    if ((step_counter & 31) == 0) {
      xor_mix();
      lcg_mix();
    }
    break;
  }
  case Kernel::Avx512:
    round(1, 2);
    round(1, 2);
    if ((step_counter & 63) == 0) xor_mix();
    break;
  }
  // Refreshes after each 16384 steps, so a run of 4096 steps from counter 0 does not reach one.
  if ((++step_counter & 0x3FFF) == 0) refresh();
}

float VectorModel::run_with_flag_set() {
  for (int i = 0; i < 4096; ++i) step();
  // AVX2 keeps its count, so a fresh model ends at 4096; the others restart at 0.
  if (kernel != Kernel::Avx2) step_counter = 0;
  clamp_all();
  return add(add(add(acc[0][0], acc[1][0]), acc[2][0]), acc[3][0]);
}

} // namespace model
