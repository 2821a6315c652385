/* Carry-less multiplication one bit at a time, and the clmul check's pass:
 * per block and stream, the four 64 x 64 products of a's and b's halves,
 * then both operands step by xorshift, lane by lane. */
#include "model/block_model.h"

void model_clmul64(uint64_t a, uint64_t b, uint64_t* lo, uint64_t* hi) {
  /* Bit i of b adds a * x^i: a << i into the low word, the bits shifted
   * out into the high one. */
  uint64_t l = a & (0 - (b & 1)), h = 0;
  for (int i = 1; i < 64; ++i) {
    const uint64_t take = 0 - ((b >> i) & 1);
    l ^= (a << i) & take;
    h ^= (a >> (64 - i)) & take;
  }
  *lo = l;
  *hi = h;
}

static uint64_t xorshift(uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  return x ^ (x << 17);
}

void model_clmul_pass(unsigned seed, uint64_t blocks, block_outcome* out) {
  model_gen g;
  model_gen_start(&g, 0xC1C1C10000000004ull, seed);
  model_digest d;
  model_digest_start(&d, &g);
  uint64_t a[4][2], b[4][2];
  for (int s = 0; s < 4; ++s) {
    a[s][0] = model_gen_next(&g) | 1;
    a[s][1] = model_gen_next(&g) | 1;
    b[s][0] = model_gen_next(&g) | 1;
    b[s][1] = model_gen_next(&g) | 1;
  }
  for (unsigned c = 0; c < 16; ++c) {
    for (uint64_t i = 0; i < blocks; ++i) {
      for (int s = 0; s < 4; ++s) {
        static const int pick[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}}; /* imm 0x00, 0x01, 0x10, 0x11 */
        for (int k = 0; k < 4; ++k) {
          uint64_t lo, hi;
          model_clmul64(a[s][pick[k][0]], b[s][pick[k][1]], &lo, &hi);
          model_digest_fold(&d, (unsigned)s, lo, hi);
        }
        for (int l = 0; l < 2; ++l) {
          a[s][l] = xorshift(a[s][l]);
          b[s][l] = xorshift(b[s][l]);
        }
      }
    }
    out->checkpoints[c] = model_digest_checkpoint(&d);
  }
  model_finish(out);
}
