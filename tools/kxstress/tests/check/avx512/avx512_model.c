/* The avx512-extended and avx512-vnni passes, element by element, from
 * their descriptions in check/avx512/pass_avx512.cpp and check/avx512/pass_vnni_avx512.cpp
 * and the instructions' definitions: a register is 64 bytes, its elements
 * little-endian, lane i of a mask its bit i, pshufb within 16-byte lanes. */
#include <string.h>

#include "model/block_model.h"

/* Held as bytes so that g8 and s8 can view the same contents as elements of 1, 2, 4 or 8 bytes,
   whatever the host's byte order. Neither checks bounds: (i + 1) * size must not exceed 64. */
typedef struct {
  uint8_t b[64];
} zreg;

/* Reads element i zero-extended, from its top byte down: bytes 34 12 with size 2 give 0x12, then
   0x1234. Signed uses pass the result through sext. */
static uint64_t g8(const zreg* r, unsigned i, unsigned size) {
  uint64_t v = 0;
  for (unsigned k = size; k-- > 0;) v = (v << 8) | r->b[i * size + k];
  return v;
}
static void s8(zreg* r, unsigned i, unsigned size, uint64_t v) {
  for (unsigned k = 0; k < size; ++k) r->b[i * size + k] = (uint8_t)(v >> (8 * k));
}
/* Flipping the sign bit and subtracting it again extends the sign: for size 1, 0xFF becomes 0x7F,
   then 0x7F - 0x80 = -1, while 0x7F comes back as 0x7F. */
static int64_t sext(uint64_t v, unsigned size) {
  const unsigned bits = 8 * size;
  if (bits == 64) return (int64_t)v;
  const uint64_t sign = 1ull << (bits - 1);
  return (int64_t)((v ^ sign) - sign);
}
static int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

static zreg zero(void) {
  zreg r;
  memset(&r, 0, sizeof r);
  return r;
}

/* Elements of `size` bytes: dst = k ? f(a, b) : (merge ? src : 0), over `n` elements. */
enum { ADD, SUB, ADDSU, SUBSU, ADDS, MULLO };
static uint64_t elem(int op, unsigned size, uint64_t a, uint64_t b) {
  /* Size 8 is handled apart because shifting a 64-bit value by 64 is undefined. */
  const uint64_t mask = size == 8 ? ~0ull : ((1ull << (8 * size)) - 1);
  switch (op) {
  case ADD:
    return (a + b) & mask;
  case SUB:
    return (a - b) & mask;
  case ADDSU:
    /* For bytes, 200 + 100 = 300 is held at 255. The sum must fit a signed 64-bit value, so the
       saturating operations need elements narrower than 8 bytes. */
    return (uint64_t)clamp((int64_t)(a + b), 0, (int64_t)mask);
  case SUBSU:
    return (uint64_t)clamp((int64_t)a - (int64_t)b, 0, (int64_t)mask);
  case ADDS: {
    const int64_t lim = 1ll << (8 * size - 1);
    /* For bytes, lim is 128: 127 + 1 is held at 127, and -128 + -1 at -128, which the mask then
       cuts to 0x80. */
    return (uint64_t)clamp(sext(a, size) + sext(b, size), -lim, lim - 1) & mask;
  }
  default: /* MULLO */
    return (a * b) & mask;
  }
}
/* A null src selects zeroing and a non-null one merging; an all-ones k makes the operation
   unmasked. Bytes past n * size stay zero, as the 256-bit and 128-bit forms leave the rest of the
   register. */
static zreg masked(int op, unsigned size, unsigned n, const zreg* src, uint64_t k, const zreg* a, const zreg* b) {
  zreg r = zero();
  for (unsigned i = 0; i < n; ++i)
    s8(&r, i, size, ((k >> i) & 1) ? elem(op, size, g8(a, i, size), g8(b, i, size)) : (src ? g8(src, i, size) : 0));
  return r;
}

static zreg ternlog(const zreg* a, const zreg* b, const zreg* c, unsigned imm) {
  zreg r;
  for (unsigned i = 0; i < 64; ++i) {
    uint8_t out = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      /* The three input bits form an index, a's bit weighing 4, and the result is that bit of imm.
         With a=1, b=0, c=1 the index is 5: 0x96 (parity) gives 0 and 0xE8 (majority) gives 1. */
      const unsigned idx = (((a->b[i] >> bit) & 1u) << 2) | (((b->b[i] >> bit) & 1u) << 1) | ((c->b[i] >> bit) & 1u);
      out |= (uint8_t)(((imm >> idx) & 1u) << bit);
    }
    r.b[i] = out;
  }
  return r;
}

/* vpermt2 over n elements: index bit log2(n) picks b, the bits below it the element. */
static zreg permute2(const zreg* a, const zreg* idx, const zreg* b, unsigned size, unsigned n) {
  zreg r = zero();
  for (unsigned i = 0; i < n; ++i) {
    const uint64_t x = g8(idx, i, size);
    /* n must be a power of two, and index bits above the table selector are ignored. With n = 16,
       index 19 gives e = 3 and has bit 16 set, so it picks element 3 of b. */
    const unsigned e = (unsigned)(x & (n - 1));
    s8(&r, i, size, (x & n) ? g8(b, e, size) : g8(a, e, size));
  }
  return r;
}

/* Packs the selected elements downward in order: k = 0b1010 moves elements 1 and 3 to places 0 and
   1. The places above them keep src, or zero when src is null. */
static zreg compress(const zreg* src, uint64_t k, const zreg* a, unsigned size, unsigned n) {
  zreg r = src ? *src : zero();
  unsigned out = 0;
  for (unsigned i = 0; i < n; ++i)
    if ((k >> i) & 1) s8(&r, out++, size, g8(a, i, size));
  return r;
}

/* The reverse of compress: k = 0b1010 puts elements 0 and 1 of a into places 1 and 3 and leaves
   the others zero. */
static zreg expand_zero(uint64_t k, const zreg* a, unsigned size, unsigned n) {
  zreg r = zero();
  unsigned in = 0;
  for (unsigned i = 0; i < n; ++i)
    if ((k >> i) & 1) s8(&r, i, size, g8(a, in++, size));
  return r;
}

/* The upper half of a register as the low half of another. */
static zreg high256(const zreg* a) {
  zreg r = zero();
  memcpy(r.b, a->b + 32, 32);
  return r;
}
static zreg low(const zreg* a, unsigned bytes) {
  zreg r = zero();
  memcpy(r.b, a->b, bytes);
  return r;
}

/* Four slots of eight 64-bit lanes. The passes reset j at the start of each step, so the n-th
   result of a step, from 0, goes to slot n % 4; adding, dropping or moving a fold shifts the slots
   of those after it. */
typedef struct {
  uint64_t d[4][8];
  unsigned j;
} digest512;

static void fold(digest512* s, const zreg* r) {
  uint64_t* slot = s->d[s->j % 4];
  /* XOR and multiplication by an odd number can both be undone modulo 2^64, so a difference that
     enters a lane is not lost while the later results agree. */
  for (unsigned i = 0; i < 8; ++i) slot[i] = (slot[i] ^ g8(r, i, 8)) * 129u; /* t + (t << 7) */
  ++s->j;
}
static void fold_mask(digest512* s, uint64_t k) {
  zreg r;
  for (unsigned i = 0; i < 8; ++i) s8(&r, i, 8, k);
  fold(s, &r);
}

static uint64_t xorshift(uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  return x ^ (x << 17);
}

/* The order of the draws is part of the result: the digest first, then x, y and z. The | 1 keeps
   each operand lane nonzero, since xorshift maps zero to zero and such a lane would stay there. */
static void start(model_gen* g, digest512* s, zreg* x, zreg* y, zreg* z) {
  for (unsigned k = 0; k < 4; ++k)
    for (unsigned i = 0; i < 8; ++i) s->d[k][i] = model_gen_next(g);
  zreg* regs[3] = {x, y, z};
  for (int r = 0; r < 3; ++r)
    for (unsigned i = 0; i < 8; ++i) s8(regs[r], i, 8, model_gen_next(g) | 1);
}

static void step_operands(zreg* x, zreg* y, zreg* z) {
  for (unsigned i = 0; i < 8; ++i) {
    s8(x, i, 8, xorshift(g8(x, i, 8)));
    s8(y, i, 8, xorshift(g8(y, i, 8)));
    s8(z, i, 8, xorshift(g8(z, i, 8)));
  }
}

static uint64_t checkpoint(const digest512* s) {
  uint64_t words[32];
  for (unsigned k = 0; k < 4; ++k)
    for (unsigned i = 0; i < 8; ++i) words[8 * k + i] = s->d[k][i];
  return model_reduce(words, 32);
}

/* Each 64-bit draw fills two entries, low half first, so n must be even; 256 entries take 128
   draws. */
static void draw_halves(model_gen* g, uint32_t* t, unsigned n) {
  for (unsigned k = 0; k < n / 2; ++k) {
    const uint64_t v = model_gen_next(g);
    t[2 * k] = (uint32_t)v;
    t[2 * k + 1] = (uint32_t)(v >> 32);
  }
}

/* Draws everything before the loop, then runs 16 rounds of steps. The tables t32 and t64 stay
   constant, while buffer, the operands and the digest carry over between steps and rounds, so each
   checkpoint depends on all the work before it. */
void model_avx512_extended_pass(unsigned seed, uint64_t steps, block_outcome* out) {
  model_gen g;
  model_gen_start(&g, 0xE5E5E50000000006ull, seed);
  digest512 s;
  zreg x, y, z;
  start(&g, &s, &x, &y, &z);
  uint32_t t32[256], buffer[64];
  uint64_t t64[128];
  draw_halves(&g, t32, 256);
  for (unsigned k = 0; k < 128; ++k) t64[k] = model_gen_next(&g);
  draw_halves(&g, buffer, 64);

  for (unsigned c = 0; c < 16; ++c) {
    for (uint64_t st = 0; st < steps; ++st) {
      s.j = 0;
      /* k16 and k8 come from signed comparisons and k64 from an unsigned one; k32 and kz collect
         the top bit of each element. */
      uint64_t k16 = 0, k64 = 0, k8 = 0, k32 = 0, kz = 0;
      for (unsigned i = 0; i < 16; ++i) k16 |= (uint64_t)(sext(g8(&x, i, 4), 4) > sext(g8(&y, i, 4), 4)) << i;
      for (unsigned i = 0; i < 64; ++i) k64 |= (uint64_t)(x.b[i] < y.b[i]) << i;
      for (unsigned i = 0; i < 8; ++i) k8 |= (uint64_t)((int64_t)g8(&x, i, 8) > (int64_t)g8(&z, i, 8)) << i;
      for (unsigned i = 0; i < 32; ++i) k32 |= (g8(&z, i, 2) >> 15) << i;
      for (unsigned i = 0; i < 16; ++i) kz |= (g8(&y, i, 4) >> 31) << i;
      const uint64_t kx = k16 ^ kz;
      fold_mask(&s, k16), fold_mask(&s, k64), fold_mask(&s, k8), fold_mask(&s, k32), fold_mask(&s, kz);
      fold_mask(&s, kx);
      zreg r;
      r = masked(ADD, 4, 16, &x, k16, &y, &z), fold(&s, &r);
      r = masked(SUB, 4, 16, NULL, kx, &x, &y), fold(&s, &r);
      r = masked(ADDSU, 1, 64, &y, k64, &x, &z), fold(&s, &r);
      r = masked(SUBSU, 1, 64, NULL, k64, &z, &x), fold(&s, &r);
      r = masked(ADD, 2, 32, &z, k32, &x, &y), fold(&s, &r);
      r = masked(MULLO, 8, 8, NULL, ~0ull, &x, &y), fold(&s, &r);
      r = masked(MULLO, 4, 16, NULL, k16, &x, &z), fold(&s, &r);
      r = masked(MULLO, 2, 32, NULL, ~0ull, &x, &y), fold(&s, &r);
      for (unsigned i = 0; i < 32; ++i) {
        /* Bytes of x are unsigned and bytes of y signed. The pair sum can leave 16 bits: 2 * 255 *
           127 = 64770 is held at 32767. */
        const int64_t v = (int64_t)x.b[2 * i] * sext(y.b[2 * i], 1) + (int64_t)x.b[2 * i + 1] * sext(y.b[2 * i + 1], 1);
        s8(&r, i, 2, (uint64_t)clamp(v, -32768, 32767));
      }
      fold(&s, &r);
      /* For byte 20 with y.b[20] = 3, the source is x.b[16 + 3]; bits 4 to 6 of the selector have
         no effect. */
      for (unsigned i = 0; i < 64; ++i) r.b[i] = (y.b[i] & 0x80) ? 0 : x.b[(i & ~15u) + (y.b[i] & 15)];
      fold(&s, &r);
      r = ternlog(&x, &y, &z, 0x96), fold(&s, &r);
      r = ternlog(&x, &y, &z, 0xE8), fold(&s, &r);
      {
        const zreg t = ternlog(&x, &y, &z, 0xCA);
        /* Unselected lanes keep x because the instruction's first operand is also its destination. */
        for (unsigned i = 0; i < 16; ++i) s8(&r, i, 4, ((kx >> i) & 1) ? g8(&t, i, 4) : g8(&x, i, 4));
        fold(&s, &r);
      }
      r = permute2(&x, &y, &z, 4, 16), fold(&s, &r);
      r = permute2(&y, &z, &x, 2, 32), fold(&s, &r);
      r = compress(&y, k16, &x, 4, 16), fold(&s, &r);
      r = compress(NULL, k8, &z, 8, 8), fold(&s, &r);
      {
        const zreg xl = low(&x, 32), yl = low(&y, 32), zl = low(&z, 32), yh = high256(&y);
        r = masked(ADD, 4, 8, &xl, k16 & 0xFF, &yl, &zl), fold(&s, &r);
        /* The previous 256-bit operation used the low eight bits of k16; this one takes the upper
           eight. */
        r = expand_zero(k16 >> 8, &yh, 4, 8), fold(&s, &r);
        const zreg p = permute2(&xl, &zl, &yh, 2, 16);
        r = zero();
        for (unsigned i = 0; i < 16; ++i)
          if ((k32 >> i) & 1) s8(&r, i, 2, g8(&p, i, 2));
        fold(&s, &r);
        const zreg zl128 = low(&z, 16), xl128 = low(&x, 16), yl128 = low(&y, 16);
        const zreg t = ternlog(&zl128, &xl128, &yl128, 0x6C);
        r = zero();
        for (unsigned i = 0; i < 2; ++i) s8(&r, i, 8, ((k8 >> i) & 1) ? g8(&t, i, 8) : g8(&zl128, i, 8));
        fold(&s, &r);
        r = masked(ADDS, 1, 16, NULL, k64 & 0xFFFF, &xl128, &yl128), fold(&s, &r);
      }
      for (unsigned i = 0; i < 16; ++i) s8(&r, i, 4, t32[g8(&x, i, 4) & 255]);
      fold(&s, &r);
      for (unsigned i = 0; i < 8; ++i) s8(&r, i, 8, ((k8 >> i) & 1) ? t64[g8(&z, i, 8) & 127] : g8(&y, i, 8));
      fold(&s, &r);
      /* Lanes are stored from low to high, so when two indexes coincide the higher lane's value
         remains, which is the order a scatter guarantees. */
      for (unsigned i = 0; i < 16; ++i) buffer[g8(&y, i, 4) & 63] = (uint32_t)g8(&x, i, 4);
      for (unsigned i = 0; i < 16; ++i)
        if ((kx >> i) & 1) buffer[g8(&z, i, 4) >> 26] = (uint32_t)g8(&y, i, 4);
      /* Reading back all 64 words brings every scattered store into the digest, wherever it
         landed. */
      for (unsigned q = 0; q < 4; ++q) {
        for (unsigned i = 0; i < 16; ++i) s8(&r, i, 4, buffer[16 * q + i]);
        fold(&s, &r);
      }
      step_operands(&x, &y, &z);
    }
    out->checkpoints[c] = checkpoint(&s);
  }
  model_finish(out);
}

/* vpdpbusd: per 32-bit lane, src plus the four products of a's unsigned and
 * b's signed bytes; vpdpwssd: src plus the two products of signed words.
 * The saturating forms clamp the exact sum to 32 bits. */
static zreg dot(const zreg* src, const zreg* a, const zreg* b, int words, int saturate, const zreg* merge, uint64_t k) {
  zreg r = zero();
  for (unsigned i = 0; i < 16; ++i) {
    /* The sum is kept exact in 64 bits and narrowed once at the end. An exact 2147483657 is held
       at 2147483647 when saturating and otherwise wraps to 0x80000009. */
    int64_t sum = sext(g8(src, i, 4), 4);
    if (words)
      for (unsigned e = 0; e < 2; ++e) sum += sext(g8(a, 2 * i + e, 2), 2) * sext(g8(b, 2 * i + e, 2), 2);
    else
      for (unsigned e = 0; e < 4; ++e) sum += (int64_t)a->b[4 * i + e] * sext(b->b[4 * i + e], 1);
    if (saturate) sum = clamp(sum, -2147483648ll, 2147483647ll);
    const uint64_t v = ((k >> i) & 1) ? (uint64_t)sum & 0xFFFFFFFFu : (merge ? g8(merge, i, 4) : 0);
    s8(&r, i, 4, v);
  }
  return r;
}

void model_avx512_vnni_pass(unsigned seed, uint64_t steps, block_outcome* out) {
  model_gen g;
  model_gen_start(&g, 0xD9D9D90000000007ull, seed);
  digest512 s;
  zreg x, y, z;
  start(&g, &s, &x, &y, &z);
  for (unsigned c = 0; c < 16; ++c) {
    for (uint64_t st = 0; st < steps; ++st) {
      s.j = 0;
      uint64_t k = 0;
      for (unsigned i = 0; i < 16; ++i) k |= (uint64_t)(sext(g8(&x, i, 4), 4) > sext(g8(&y, i, 4), 4)) << i;
      fold_mask(&s, k);
      zreg r;
      r = dot(&x, &y, &z, 0, 0, NULL, ~0ull), fold(&s, &r);
      r = dot(&y, &z, &x, 0, 1, NULL, ~0ull), fold(&s, &r);
      r = dot(&z, &x, &y, 1, 0, NULL, ~0ull), fold(&s, &r);
      r = dot(&x, &z, &y, 1, 1, NULL, ~0ull), fold(&s, &r);
      /* The merge source is the accumulator y itself, so lanes with a clear mask bit keep their
         old sum; the next call zeroes them instead. */
      r = dot(&y, &x, &z, 1, 0, &y, k), fold(&s, &r);
      r = dot(&z, &y, &x, 0, 1, NULL, k), fold(&s, &r);
      step_operands(&x, &y, &z);
    }
    out->checkpoints[c] = checkpoint(&s);
  }
  model_finish(out);
}
