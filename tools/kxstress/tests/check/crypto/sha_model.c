/* SHA-256 and SHA-1 compression as FIPS 180-4 defines them. The SHA-256
 * round constants are derived here, exactly, from their definition (the
 * first 32 bits of the fractional parts of the cube roots of the first 64
 * primes), not copied.
 *
 * The sha check's pass, per block: one SHA-256 compression, then one SHA-1
 * compression, of freshly drawn message words, each state carried on, then
 * both states folded in the instructions' register layout. */
#include "model/block_model.h"

static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
static uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

/* floor(cbrt(n)) for n below 2^108. */
__extension__ typedef unsigned __int128 u128;

static uint64_t icbrt(u128 n) {
  uint64_t lo = 0, hi = (uint64_t)1 << 36;
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const u128 cube = (u128)mid * mid * mid;
    if (cube <= n)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

static void k256(uint32_t k[64]) {
  unsigned found = 0;
  for (unsigned p = 2; found < 64; ++p) {
    int prime = 1;
    for (unsigned q = 2; q * q <= p; ++q)
      if (p % q == 0) prime = 0;
    if (!prime) continue;
    /* cbrt(p) * 2^32 = cbrt(p * 2^96); its low 32 bits are the fraction's. */
    k[found++] = (uint32_t)icbrt((u128)p << 96);
  }
}

static void compress256(const uint32_t k[64], uint32_t h[8], const uint32_t m[16]) {
  uint32_t w[64];
  for (int t = 0; t < 16; ++t) w[t] = m[t];
  for (int t = 16; t < 64; ++t) {
    const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = s1 + w[t - 7] + s0 + w[t - 16];
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int t = 0; t < 64; ++t) {
    const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[t] + w[t];
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
}

void model_sha256_compress(uint32_t h[8], const uint32_t w[16]) {
  uint32_t k[64];
  k256(k);
  compress256(k, h, w);
}

void model_sha1_compress(uint32_t h[5], const uint32_t m[16]) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = m[t];
  for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) ^ (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) ^ (b & d) ^ (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t temp = rotl(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

static uint64_t pair(uint32_t lo, uint32_t hi) { return lo | ((uint64_t)hi << 32); }

static void draw_words(model_gen* g, uint32_t* w, int n) {
  for (int i = 0; i < n; i += 2) {
    const uint64_t v = model_gen_next(g);
    w[i] = (uint32_t)v;
    if (i + 1 < n) w[i + 1] = (uint32_t)(v >> 32);
  }
}

void model_sha_pass(unsigned seed, uint64_t blocks, block_outcome* out) {
  uint32_t k[64];
  k256(k);
  model_gen g;
  model_gen_start(&g, 0x5AA5AA0000000003ull, seed);
  model_digest d;
  model_digest_start(&d, &g);
  uint32_t h[8], h1[5];
  draw_words(&g, h, 8);
  draw_words(&g, h1, 5);
  for (unsigned c = 0; c < 16; ++c) {
    for (uint64_t i = 0; i < blocks; ++i) {
      uint32_t w[16];
      draw_words(&g, w, 16);
      compress256(k, h, w);
      draw_words(&g, w, 16);
      model_sha1_compress(h1, w);
      model_digest_fold(&d, 0, pair(h[5], h[4]), pair(h[1], h[0]));
      model_digest_fold(&d, 1, pair(h[7], h[6]), pair(h[3], h[2]));
      model_digest_fold(&d, 2, pair(h1[3], h1[2]), pair(h1[1], h1[0]));
      model_digest_fold(&d, 3, 0, pair(0, h1[4]));
    }
    out->checkpoints[c] = model_digest_checkpoint(&d);
  }
  model_finish(out);
}
