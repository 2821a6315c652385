/* The avx512-bf16 pass, element by element, from its description in
 * check/avx512/pass_bf16_avx512.cpp and the instructions' definitions in Intel's manual:
 *   - float to bfloat16 (vcvtne2ps2bf16, vcvtneps2bf16): zeros and
 *     denormals give a zero of their sign; infinities keep their top 16
 *     bits; NaNs keep them with the quiet bit (bit 6) set; normal numbers
 *     round to nearest, ties to even, on the 16 bits dropped. MXCSR plays
 *     no part.
 *   - vdpbf16ps, per 32-bit lane i: acc += a[2i+1] * b[2i+1], then
 *     acc += a[2i] * b[2i], each a fused multiply-add rounded to nearest
 *     even, denormal inputs read as zero and denormal results written as
 *     zero, MXCSR neither read nor written. */
#include <string.h>

#include "model/block_model.h"

static float f_of(uint32_t bits) {
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}
static uint32_t bits_f(float f) {
  uint32_t b;
  memcpy(&b, &f, sizeof b);
  return b;
}
static uint64_t bits_d(double d) {
  uint64_t b;
  memcpy(&b, &d, sizeof b);
  return b;
}
static double d_of(uint64_t bits) {
  double d;
  memcpy(&d, &bits, sizeof d);
  return d;
}

uint16_t model_bf16_from_float(uint32_t x) {
  const uint32_t exponent = (x >> 23) & 0xFFu, fraction = x & 0x7FFFFFu;
  const uint16_t top = (uint16_t)(x >> 16), dropped = (uint16_t)x;
  if (exponent == 0) return (uint16_t)(top & 0x8000u);
  if (exponent == 0xFF) return fraction ? (uint16_t)(top | 0x40u) : top;
  /* Above half, or exactly half with an odd kept part: up (into the next
   * binade or to infinity when the carry runs on). */
  if (dropped > 0x8000u || (dropped == 0x8000u && (top & 1u))) return (uint16_t)(top + 1u);
  return top;
}

/* A float's value with denormals read as zero. */
static double daz(uint32_t bits) {
  if (((bits >> 23) & 0xFFu) == 0) return (bits >> 31) ? -0.0 : 0.0;
  return (double)f_of(bits);
}

/* acc + a * b rounded once to float: the product of two bfloat16 values is
 * exact in a double; the sum is rounded to odd in double (the nearest
 * double, moved one unit toward the exact sum when inexact and even), which
 * has room enough that rounding it to float is the single rounding. */
static uint32_t fused(uint32_t acc, uint16_t a, uint16_t b) {
  const double p = daz((uint32_t)a << 16) * daz((uint32_t)b << 16);
  const double c = daz(acc);
  const double s = c + p;
  const double bb = s - c;
  const double e = (c - (s - bb)) + (p - bb); /* the exact error of s (TwoSum) */
  double odd = s;
  if (e != 0 && (bits_d(s) & 1u) == 0) {
    const int away = (e > 0) == (s > 0);
    odd = d_of(away ? bits_d(s) + 1 : bits_d(s) - 1);
  }
  const uint32_t r = bits_f((float)odd);
  if (((r >> 23) & 0xFFu) == 0) return r & 0x80000000u; /* denormal results to zero */
  return r;
}

uint32_t model_dpbf16_lane(uint32_t acc, uint32_t a_pair, uint32_t b_pair) {
  acc = fused(acc, (uint16_t)(a_pair >> 16), (uint16_t)(b_pair >> 16));
  return fused(acc, (uint16_t)a_pair, (uint16_t)b_pair);
}

/* ---- the pass ---- */

typedef struct {
  uint64_t d[4][8];
  unsigned j;
} digest512;

static void fold(digest512* s, const uint64_t r[8]) {
  uint64_t* slot = s->d[s->j % 4];
  for (unsigned i = 0; i < 8; ++i) slot[i] = (slot[i] ^ r[i]) * 129u; /* t + (t << 7) */
  ++s->j;
}

/* 32-bit lanes into the 64-bit lanes the digest folds. */
static void fold32(digest512* s, const uint32_t v[16]) {
  uint64_t r[8];
  for (unsigned i = 0; i < 8; ++i) r[i] = (uint64_t)v[2 * i] | (uint64_t)v[2 * i + 1] << 32;
  fold(s, r);
}

static uint64_t xorshift(uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  return x ^ (x << 17);
}

static uint32_t lane(const uint64_t v[8], unsigned i) { return (uint32_t)(v[i / 2] >> (32 * (i % 2))); }

static uint32_t bounded(uint32_t v) { return (v & 0x807FFFFFu) | ((((v >> 23) & 31u) + 111u) << 23); }

/* Sixteen floats (hi) and sixteen (lo) as 32 bfloat16, lo's in the low half;
 * as 32-bit lanes, element 2i in the low half of lane i. */
static void convert2(const uint32_t hi[16], const uint32_t lo[16], uint32_t out[16]) {
  uint16_t h[32];
  for (unsigned i = 0; i < 16; ++i) {
    h[i] = model_bf16_from_float(lo[i]);
    h[16 + i] = model_bf16_from_float(hi[i]);
  }
  for (unsigned i = 0; i < 16; ++i) out[i] = (uint32_t)h[2 * i] | (uint32_t)h[2 * i + 1] << 16;
}

void model_avx512_bf16_pass(unsigned seed, uint64_t steps, block_outcome* out) {
  model_gen g;
  model_gen_start(&g, 0xBFBF160000000008ull, seed);
  digest512 s;
  for (unsigned k = 0; k < 4; ++k)
    for (unsigned i = 0; i < 8; ++i) s.d[k][i] = model_gen_next(&g);
  uint64_t x[8], y[8], z[8], w[8];
  uint64_t* regs[4] = {x, y, z, w};
  for (int r = 0; r < 4; ++r)
    for (unsigned i = 0; i < 8; ++i) regs[r][i] = model_gen_next(&g) | 1;

  for (unsigned c = 0; c < 16; ++c) {
    for (uint64_t st = 0; st < steps; ++st) {
      s.j = 0;
      uint64_t k = 0;
      for (unsigned i = 0; i < 16; ++i) k |= (uint64_t)((int32_t)lane(x, i) > (int32_t)lane(y, i)) << i;
      uint64_t mask[8];
      for (unsigned i = 0; i < 8; ++i) mask[i] = k;
      fold(&s, mask);

      uint32_t fx[16], fy[16], fz[16], a[16], b[16], h[16], r[16];
      for (unsigned i = 0; i < 16; ++i)
        fx[i] = bounded(lane(x, i)), fy[i] = bounded(lane(y, i)), fz[i] = bounded(lane(z, i));
      convert2(fx, fy, a);
      fold32(&s, a);
      convert2(fy, fz, b);
      fold32(&s, b);
      for (unsigned i = 0; i < 16; ++i) h[i] = 0;
      for (unsigned i = 0; i < 16; ++i) h[i / 2] |= (uint32_t)model_bf16_from_float(lane(w, i)) << (16 * (i % 2));
      fold32(&s, h);
      for (unsigned i = 0; i < 16; ++i) r[i] = model_dpbf16_lane(fx[i], a[i], b[i]);
      fold32(&s, r);
      for (unsigned i = 0; i < 16; ++i) r[i] = ((k >> i) & 1) ? model_dpbf16_lane(fz[i], b[i], a[i]) : fz[i];
      fold32(&s, r);
      for (unsigned i = 0; i < 16; ++i) r[i] = ((k >> i) & 1) ? model_dpbf16_lane(fy[i], a[i], a[i]) : 0;
      fold32(&s, r);
      for (unsigned i = 0; i < 8; ++i)
        x[i] = xorshift(x[i]), y[i] = xorshift(y[i]), z[i] = xorshift(z[i]), w[i] = xorshift(w[i]);
    }
    uint64_t words[32];
    for (unsigned q = 0; q < 4; ++q)
      for (unsigned i = 0; i < 8; ++i) words[8 * q + i] = s.d[q][i];
    out->checkpoints[c] = model_reduce(words, 32);
  }
  model_finish(out);
}
