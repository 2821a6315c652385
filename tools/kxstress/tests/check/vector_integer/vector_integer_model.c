/* The vector-integer pass, element by element, from its description in
 * check/vector_integer/pass.h and the instructions' definitions: a register
 * is W bytes (16 or 32), its 16-, 32- and 64-bit elements little-endian,
 * and the lane-wise forms (madd, pshufb, packs, unpacks, blends) work within
 * each 16-byte lane. */
#include <string.h>

#include "model/block_model.h"

/* Computes the checkpoints of the vector-integer pass in plain scalar C, with a register held as a
   byte array. model_vector_integer_pass sets W, draws the accumulators, the inputs x, y and z and
   two lookup tables from the seeded generator, and then runs sixteen rounds of steps. Each step
   puts the inputs through the operation helpers, folds every result into one of four accumulators
   and scrambles the inputs for the next step; each round ends by reducing the accumulators to a
   checkpoint. The order of draws and folds is part of the result, so moving either changes every
   later value. */
typedef struct {
  uint8_t b[32];
} reg;

/* Must be set before any helper that loops over elements is called. Being thread-local, it lets
   passes of different widths run on different threads at once. */
static _Thread_local unsigned W; /* bytes per register of the pass being modelled */

/* Here and in the accessors below, i counts elements, not bytes. Building the value from single
   bytes keeps it little-endian on any host: bytes 34 12 read as 0x1234. */
static uint16_t get16(const reg* r, unsigned i) { return (uint16_t)(r->b[2 * i] | (r->b[2 * i + 1] << 8)); }
static uint32_t get32(const reg* r, unsigned i) {
  return (uint32_t)get16(r, 2 * i) | ((uint32_t)get16(r, 2 * i + 1) << 16);
}
static uint64_t get64(const reg* r, unsigned i) {
  return (uint64_t)get32(r, 2 * i) | ((uint64_t)get32(r, 2 * i + 1) << 32);
}
/* Keeps only the low 16 bits of v, so a caller may pass a wider value. */
static void set16(reg* r, unsigned i, uint32_t v) {
  r->b[2 * i] = (uint8_t)v;
  r->b[2 * i + 1] = (uint8_t)(v >> 8);
}
static void set32(reg* r, unsigned i, uint32_t v) {
  set16(r, 2 * i, v & 0xFFFF);
  set16(r, 2 * i + 1, v >> 16);
}
static void set64(reg* r, unsigned i, uint64_t v) {
  set32(r, 2 * i, (uint32_t)v);
  set32(r, 2 * i + 1, (uint32_t)(v >> 32));
}

static int sat(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
static int s8(uint8_t v) { return v >= 0x80 ? (int)v - 0x100 : (int)v; }
static int32_t s16(uint16_t v) { return v >= 0x8000 ? (int32_t)v - 0x10000 : (int32_t)v; }
/* Widens to 64 bits so that the product of two such values fits: (-2^31) squared is 2^62. */
static int64_t s32(uint32_t v) { return v >= 0x80000000u ? (int64_t)v - 0x100000000ll : (int64_t)v; }

/* Element-wise operations: op(kind, a, b) over elements of `size` bytes. */
enum { ADD, SUB, ADDS, ADDSU, SUBS, SUBSU, MULLO, MULHI, MULHIU, CMPEQ, CMPGT };

/* Takes a and b zero-extended and returns the result in the low `size` bytes, the rest zero. The
   signed views sa and sb are for the operations where the sign matters. Sizes are 1, 2 and 4, the
   saturating kinds only 1 and 2, whose sums fit in an int. */
static uint64_t element(int op, unsigned size, uint64_t a, uint64_t b) {
  const unsigned bits = 8 * size;
  const uint64_t mask = bits == 64 ? ~0ull : ((1ull << bits) - 1);
  const int64_t sa = size == 1 ? s8((uint8_t)a) : size == 2 ? s16((uint16_t)a) : s32((uint32_t)a);
  const int64_t sb = size == 1 ? s8((uint8_t)b) : size == 2 ? s16((uint16_t)b) : s32((uint32_t)b);
  const int64_t smin = -(1ll << (bits - 1)), smax = (1ll << (bits - 1)) - 1, umax = (int64_t)mask;
  switch (op) {
  case ADD:
    return (a + b) & mask;
  case SUB:
    return (a - b) & mask;
  case ADDS:
    /* For bytes, 0x7F + 0x01 is 128 and is held at 127; 0x80 + 0xFF is -129, held at -128, and the
       mask turns that into 0x80. */
    return (uint64_t)sat((int)(sa + sb), (int)smin, (int)smax) & mask;
  case ADDSU:
    return (uint64_t)sat((int)(a + b), 0, (int)umax);
  case SUBS:
    return (uint64_t)sat((int)(sa - sb), (int)smin, (int)smax) & mask;
  case SUBSU:
    /* The difference is taken as a signed int so that 5 - 9 gives -4 and is held at 0; in unsigned
       arithmetic it would wrap to a huge value and be held at the top instead. */
    return (uint64_t)sat((int)a - (int)b, 0, (int)umax);
  case MULLO:
    return (a * b) & mask;
  case MULHI:
    /* The mask keeps just the product's upper half, so the unsigned shift does no harm to the
       sign: for words, -1 * 1 gives 0xFFFF here, while MULHIU gives 0 for the same bits. */
    return ((uint64_t)(sa * sb) >> bits) & mask;
  case MULHIU:
    return ((a * b) >> bits) & mask;
  case CMPEQ:
    return a == b ? mask : 0;
  default: /* CMPGT */
    return sa > sb ? mask : 0;
  }
}

static reg lanes(int op, unsigned size, const reg* a, const reg* b) {
  /* At a width of 16 the upper half is never written and stays zero. */
  reg r = {{0}};
  memset(&r, 0, sizeof r);
  for (unsigned i = 0; i < W / size; ++i) {
    uint64_t x, y;
    if (size == 1)
      x = a->b[i], y = b->b[i];
    else if (size == 2)
      x = get16(a, i), y = get16(b, i);
    else
      x = get32(a, i), y = get32(b, i);
    const uint64_t v = element(op, size, x, y);
    if (size == 1)
      r.b[i] = (uint8_t)v;
    else if (size == 2)
      set16(&r, i, (uint32_t)v);
    else
      set32(&r, i, (uint32_t)v);
  }
  return r;
}

/* Uses elements 0, 2, 4 and so on, and keeps the full 64-bit product. 0xFFFFFFFF times 2 is -2
   when signed and 0x1FFFFFFFE when not. */
static reg mul_even32(const reg* a, const reg* b, int is_signed) {
  reg r = {{0}};
  for (unsigned i = 0; i < W / 8; ++i) {
    const uint32_t x = get32(a, 2 * i), y = get32(b, 2 * i);
    set64(&r, i, is_signed ? (uint64_t)(s32(x) * s32(y)) : (uint64_t)x * y);
  }
  return r;
}

static reg madd16(const reg* a, const reg* b) {
  reg r = {{0}};
  for (unsigned i = 0; i < W / 4; ++i) {
    /* Summed in 64 bits and cut to 32 when stored: with all four inputs 0x8000 the sum is 2^31,
       too big for an int32_t, and the element becomes 0x80000000. */
    const int64_t v = (int64_t)s16(get16(a, 2 * i)) * s16(get16(b, 2 * i)) +
                      (int64_t)s16(get16(a, 2 * i + 1)) * s16(get16(b, 2 * i + 1));
    set32(&r, i, (uint32_t)v);
  }
  return r;
}

static reg blendv8(const reg* a, const reg* b, const reg* m) {
  reg r = {{0}};
  for (unsigned i = 0; i < W; ++i) r.b[i] = (m->b[i] & 0x80) ? b->b[i] : a->b[i];
  return r;
}

static reg blend16(const reg* a, const reg* b, unsigned imm) {
  reg r = {{0}};
  /* The eight bits of imm serve each 16-byte lane anew. The 0xCC used below takes words 2, 3, 6
     and 7 of every lane from b. */
  for (unsigned i = 0; i < W / 2; ++i) set16(&r, i, ((imm >> (i % 8)) & 1) ? get16(b, i) : get16(a, i));
  return r;
}

static reg pshufb(const reg* a, const reg* b) {
  reg r = {{0}};
  for (unsigned i = 0; i < W; ++i) {
    const unsigned lane = i & ~15u;
    /* Bits 4 to 6 of the index are ignored and the lookup stays in its own lane: at i = 18 an
       index of 5 reads byte 21, not byte 5. */
    r.b[i] = (b->b[i] & 0x80) ? 0 : a->b[lane + (b->b[i] & 15)];
  }
  return r;
}

/* Shifts the sign-extended value, so copies of the sign come in at the top: word 0x8000 by 7 is
   -256, or 0xFF00. n must be below the element's width. */
static reg srai(const reg* a, unsigned size, unsigned n) {
  reg r = {{0}};
  for (unsigned i = 0; i < W / size; ++i) {
    if (size == 2)
      set16(&r, i, (uint32_t)(s16(get16(a, i)) >> n) & 0xFFFF);
    else
      set32(&r, i, (uint32_t)(s32(get32(a, i)) >> n));
  }
  return r;
}

/* packs/packus: per 16-byte lane, a's elements narrowed, then b's. */
static reg pack(const reg* a, const reg* b, unsigned size, int is_unsigned) {
  reg r = {{0}};
  const unsigned per = 16 / size; /* source elements per lane */
  for (unsigned lane = 0; lane < W / 16; ++lane)
    for (unsigned k = 0; k < 2 * per; ++k) {
      const reg* src = k < per ? a : b;
      const unsigned i = lane * per + k % per;
      /* Read as signed even for the unsigned form, which narrows signed input: 0xFFFF is -1 and
         becomes 0, not 255. */
      const int64_t v = size == 2 ? s16(get16(src, i)) : s32(get32(src, i));
      /* For words in lane 1 with k = 9: per is 8, the source is b, element 9 is read and byte 25
         written. */
      const unsigned out = lane * 2 * per + k;
      if (size == 2)
        r.b[out] = (uint8_t)(is_unsigned ? sat((int)v, 0, 255) : sat((int)v, -128, 127));
      else
        set16(&r, out, (uint32_t)(is_unsigned ? sat((int)v, 0, 65535) : sat((int)v, -32768, 32767)) & 0xFFFF);
    }
  return r;
}

/* unpack: per 16-byte lane, the low (or high) half's elements of a and b, interleaved. */
static reg unpack(const reg* a, const reg* b, unsigned size, int high) {
  reg r = {{0}};
  for (unsigned lane = 0; lane < W / 16; ++lane) {
    const unsigned half = 8 / size; /* elements per half lane */
    for (unsigned k = 0; k < half; ++k) {
      /* For words, the high half, lane 1 and k = 1: a's bytes 26 and 27 go to 20 and 21, and b's
         to 22 and 23. */
      const unsigned from = lane * 16 + (high ? 8 : 0) + k * size;
      const unsigned to = lane * 16 + 2 * k * size;
      memcpy(&r.b[to], &a->b[from], size);
      memcpy(&r.b[to + size], &b->b[from], size);
    }
  }
  return r;
}

/* Shift every element of `size` bytes by count (one count, or one per element). */
enum { SLL, SRL, SRA };
static uint64_t shift_one(int kind, unsigned size, uint64_t v, uint64_t count) {
  const unsigned bits = 8 * size;
  /* Eight-byte elements do get here, and shifting 1ull by 64 is undefined in C, hence the separate
     case. */
  const uint64_t mask = bits == 64 ? ~0ull : ((1ull << bits) - 1);
  if (kind == SRA) {
    const int64_t sv = size == 2 ? s16((uint16_t)v) : size == 4 ? s32((uint32_t)v) : (int64_t)v;
    /* A count past the width acts as width - 1 and leaves only copies of the sign: word 0x8000 by
       31 becomes 0xFFFF. The logical shifts give zero instead. */
    const unsigned n = count >= bits ? bits - 1 : (unsigned)count;
    return (uint64_t)(sv >> n) & mask;
  }
  if (count >= bits) return 0;
  return (kind == SLL ? v << count : v >> count) & mask;
}

/* With counts NULL, every element moves by one_count; otherwise each takes its own count and
   one_count is ignored. Separate counts work for 4- and 8-byte elements only. */
static reg shift(int kind, unsigned size, const reg* a, uint64_t one_count, const reg* counts) {
  reg r = {{0}};
  for (unsigned i = 0; i < W / size; ++i) {
    const uint64_t v = size == 2 ? get16(a, i) : size == 4 ? get32(a, i) : get64(a, i);
    const uint64_t c = counts ? (size == 4 ? get32(counts, i) : get64(counts, i)) : one_count;
    const uint64_t out = shift_one(kind, size, v, c);
    if (size == 2)
      set16(&r, i, (uint32_t)out);
    else if (size == 4)
      set32(&r, i, (uint32_t)out);
    else
      set64(&r, i, out);
  }
  return r;
}

/* Four accumulators of up to four 64-bit words each; a 16-byte width uses the first two words of
   each. j counts the folds within a step and picks the accumulator. */
typedef struct {
  model_gen g;
  uint64_t d[4][4];
  unsigned j;
} state;

static void fold(state* s, const reg* r) {
  uint64_t* slot = s->d[s->j % 4];
  for (unsigned i = 0; i < W / 8; ++i) {
    const uint64_t t = slot[i] ^ get64(r, i);
    /* Multiplying by an odd number can be undone modulo 2^64, so a difference in one result is not
       lost here. It also makes the order of the folds into a slot count. */
    slot[i] = t * 129u; /* t + (t << 7) */
  }
  ++s->j;
}

/* Each of the three stages can be undone, so only zero maps to zero; a nonzero word never gets
   stuck. */
static uint64_t xorshift(uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  return x ^ (x << 17);
}

void model_vector_integer_pass(unsigned width_bytes, unsigned seed, uint64_t steps, block_outcome* out) {
  W = width_bytes;
  const unsigned n = W / 8;
  state s;
  model_gen_start(&s.g, 0x1E1E1E0000000005ull, seed);
  /* Draws come in a fixed order: accumulators, x, y, z, the 32-bit table, the 64-bit table. */
  for (unsigned k = 0; k < 4; ++k)
    for (unsigned i = 0; i < n; ++i) s.d[k][i] = model_gen_next(&s.g);
  reg x, y, z;
  memset(&x, 0, sizeof x), memset(&y, 0, sizeof y), memset(&z, 0, sizeof z);
  /* Setting bit 0 keeps each word from starting at zero, which xorshift could never leave. */
  for (unsigned i = 0; i < n; ++i) set64(&x, i, model_gen_next(&s.g) | 1);
  for (unsigned i = 0; i < n; ++i) set64(&y, i, model_gen_next(&s.g) | 1);
  for (unsigned i = 0; i < n; ++i) set64(&z, i, model_gen_next(&s.g) | 1);
  uint32_t t32[256];
  uint64_t t64[128];
  for (unsigned k = 0; k < 128; ++k) {
    const uint64_t v = model_gen_next(&s.g);
    /* Low half first, so the table has the layout of 128 little-endian 64-bit words in memory. */
    t32[2 * k] = (uint32_t)v;
    t32[2 * k + 1] = (uint32_t)(v >> 32);
  }
  for (unsigned k = 0; k < 128; ++k) t64[k] = model_gen_next(&s.g);

  for (unsigned c = 0; c < 16; ++c) {
    for (uint64_t step = 0; step < steps; ++step) {
      reg r = {{0}}, b, e, hx, hy, wx, wy;
      /* A step folds 54 results at a width of 16 and 62 at 32, neither a multiple of 4. Without
         this reset the next step would start at accumulator 2, and an operation would not keep its
         slot. */
      s.j = 0;
      static const int arith[] = {ADD, SUB};
      for (unsigned size = 1; size <= 4; size *= 2)
        for (int k = 0; k < 2; ++k) {
          r = lanes(arith[k], size, &x, &y);
          fold(&s, &r);
        }
      static const int saturating[] = {ADDS, ADDSU, SUBS, SUBSU};
      for (unsigned size = 1; size <= 2; ++size)
        for (int k = 0; k < 4; ++k) {
          r = lanes(saturating[k], size, &x, &y);
          fold(&s, &r);
        }
      r = lanes(MULLO, 2, &x, &y), fold(&s, &r);
      r = lanes(MULHI, 2, &x, &y), fold(&s, &r);
      r = lanes(MULHIU, 2, &x, &y), fold(&s, &r);
      r = lanes(MULLO, 4, &x, &y), fold(&s, &r);
      r = mul_even32(&x, &y, 0), fold(&s, &r);
      r = mul_even32(&x, &y, 1), fold(&s, &r);
      r = madd16(&x, &y), fold(&s, &r);
      /* b and e are kept for the equality tests below. Each of their elements comes from x or y,
         so comparing with x gives matches wherever x was taken; x against y directly would hardly
         ever match in the wider sizes. */
      b = blendv8(&x, &y, &z), fold(&s, &b);
      e = blend16(&x, &y, 0xCC), fold(&s, &e);
      r = lanes(CMPEQ, 1, &x, &b), fold(&s, &r);
      r = lanes(CMPEQ, 2, &x, &e), fold(&s, &r);
      r = lanes(CMPEQ, 4, &x, &e), fold(&s, &r);
      for (unsigned size = 1; size <= 4; size *= 2) r = lanes(CMPGT, size, &x, &y), fold(&s, &r);
      r = pshufb(&x, &y), fold(&s, &r);
      /* Shifting words by 7 leaves -256 to 255, so the packs see values that fit and values that
         saturate: 0x7FFF becomes 255, which packs to 127 signed and 255 unsigned. The shift by 15
         below does the same for 32-bit elements. */
      hx = srai(&x, 2, 7), fold(&s, &hx);
      hy = srai(&y, 2, 7), fold(&s, &hy);
      r = pack(&hx, &hy, 2, 0), fold(&s, &r);
      r = pack(&hx, &hy, 2, 1), fold(&s, &r);
      wx = srai(&x, 4, 15), fold(&s, &wx);
      wy = srai(&y, 4, 15), fold(&s, &wy);
      r = pack(&wx, &wy, 4, 0), fold(&s, &r);
      r = pack(&wx, &wy, 4, 1), fold(&s, &r);
      for (unsigned size = 1; size <= 8; size *= 2) {
        r = unpack(&x, &y, size, 0), fold(&s, &r);
        r = unpack(&x, &y, size, 1), fold(&s, &r);
      }
      /* Counts run from 0 to 31, so 16-bit elements also meet counts past their width, while 32-
         and 64-bit ones do not. */
      const uint64_t count = get64(&z, 0) & 31;
      static const int kinds[] = {SLL, SLL, SLL, SRL, SRL, SRL, SRA, SRA};
      /* Paired with kinds by index. SRA stops at 4 bytes because a packed 64-bit arithmetic shift
         arrives only with AVX-512. */
      static const unsigned sizes[] = {2, 4, 8, 2, 4, 8, 2, 4};
      for (int k = 0; k < 8; ++k) r = shift(kinds[k], sizes[k], &x, count, NULL), fold(&s, &r);
      /* Shifts with a count per element and gathers are AVX2 instructions, so the 16-byte pass
         leaves them out. */
      if (W == 32) {
        reg c32 = {{0}}, c64 = {{0}};
        /* The masks allow counts up to twice the element's width, 63 here and 127 below, so that
           counts past the width occur in both sizes. */
        for (unsigned i = 0; i < 8; ++i) set32(&c32, i, get32(&z, i) & 63);
        for (unsigned i = 0; i < 4; ++i) set64(&c64, i, get64(&y, i) & 127);
        r = shift(SLL, 4, &x, 0, &c32), fold(&s, &r);
        r = shift(SRL, 4, &x, 0, &c32), fold(&s, &r);
        r = shift(SRA, 4, &x, 0, &c32), fold(&s, &r);
        r = shift(SLL, 8, &x, 0, &c64), fold(&s, &r);
        r = shift(SRL, 8, &x, 0, &c64), fold(&s, &r);
        for (unsigned i = 0; i < 8; ++i) set32(&r, i, t32[get32(&x, i) & 255]);
        fold(&s, &r);
        /* A masked gather: where the top bit of z's element is set, the entry numbered by y's top
           byte is loaded; elsewhere x's element is kept. */
        for (unsigned i = 0; i < 8; ++i) set32(&r, i, (get32(&z, i) >> 31) ? t32[get32(&y, i) >> 24] : get32(&x, i));
        fold(&s, &r);
        /* Four 64-bit loads need four indices, taken from the low four 32-bit elements of z; the
           upper four are not used. */
        for (unsigned i = 0; i < 4; ++i) set64(&r, i, t64[get32(&z, i) & 127]);
        fold(&s, &r);
      }
      /* Runs after the step's last fold, since all its operations must see the same x, y and z.
         The inputs carry on across rounds and are not drawn again. */
      for (unsigned i = 0; i < n; ++i) {
        set64(&x, i, xorshift(get64(&x, i)));
        set64(&y, i, xorshift(get64(&y, i)));
        set64(&z, i, xorshift(get64(&z, i)));
      }
    }
    uint64_t words[16];
    /* Packed without gaps: at a width of 16, n is 2, accumulator 1 starts at word 2 and eight
       words are reduced instead of sixteen. The accumulators are not cleared between rounds, so a
       difference in one round carries into the later checkpoints. */
    for (unsigned k = 0; k < 4; ++k)
      for (unsigned i = 0; i < n; ++i) words[k * n + i] = s.d[k][i];
    out->checkpoints[c] = model_reduce(words, 4 * n);
  }
  model_finish(out);
}
