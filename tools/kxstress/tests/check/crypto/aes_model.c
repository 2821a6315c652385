/* AES-128 as FIPS-197 defines it, on bytes, without tables copied from
 * anywhere: the S-box is the multiplicative inverse in GF(2^8) followed by
 * the affine map, MixColumns and its inverse are built from xtime. A pass
 * derives its S-box values once from those functions (256 of them) rather
 * than take the field inverse again for each of its millions of bytes.
 *
 * The aes check's pass, per block and stream: expand the key, encrypt the
 * plaintext, decrypt the ciphertext (the round trip), fold the ciphertext,
 * what decryption gave back and the xor of the ten aeskeygenassist results
 * the key schedule asked for, then the ciphertext becomes the next
 * plaintext and the key takes the decrypted block xored in. */
#include <string.h>

#include "model/block_model.h"

static uint8_t xtime(uint8_t a) { return (uint8_t)((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

static uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

/* x^254 = x^-1 for x != 0, and 0 for 0. */
static uint8_t gf_inverse(uint8_t x) {
  uint8_t r = 1, base = x;
  for (unsigned e = 254; e != 0; e >>= 1) {
    if (e & 1) r = gf_mul(r, base);
    base = gf_mul(base, base);
  }
  return r; /* 0^254 = 0 */
}

static uint8_t rotl8(uint8_t b, int n) { return (uint8_t)((b << n) | (b >> (8 - n))); }

uint8_t model_aes_sbox(uint8_t x) {
  const uint8_t b = gf_inverse(x);
  return (uint8_t)(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
}

uint8_t model_aes_inv_sbox(uint8_t y) { return gf_inverse((uint8_t)(rotl8(y, 1) ^ rotl8(y, 3) ^ rotl8(y, 6) ^ 0x05)); }

typedef struct {
  uint8_t sub[256], inv[256];
} sboxes;

static void derive(sboxes* t) {
  for (int x = 0; x < 256; ++x) {
    t->sub[x] = model_aes_sbox((uint8_t)x);
    t->inv[x] = model_aes_inv_sbox((uint8_t)x);
  }
}

/* What aeskeygenassist gives for round key `prev` and `rcon` (Intel's
 * definition): SubWord(X1), RotWord(SubWord(X1)) ^ rcon, SubWord(X3),
 * RotWord(SubWord(X3)) ^ rcon, where Xk is the round key's word k. */
static void keygen_assist(const sboxes* t, const uint8_t prev[16], uint8_t rcon, uint8_t out[16]) {
  for (int half = 0; half < 2; ++half) {
    const uint8_t* x = &prev[4 + 8 * half];
    uint8_t* o = &out[8 * half];
    for (int k = 0; k < 4; ++k) o[k] = t->sub[x[k]];
    for (int k = 0; k < 4; ++k) o[4 + k] = o[(k + 1) % 4];
    o[4] ^= rcon;
  }
}

/* The state: s[r + 4c], row r, column c, in input order. */
static void expand(const sboxes* t, const uint8_t key[16], uint8_t w[176]) {
  memcpy(w, key, 16);
  uint8_t rcon = 1;
  for (int i = 4; i < 44; ++i) {
    uint8_t temp[4];
    memcpy(temp, &w[4 * (i - 1)], 4);
    if (i % 4 == 0) {
      const uint8_t first = temp[0]; /* RotWord, then SubWord, then Rcon */
      temp[0] = (uint8_t)(t->sub[temp[1]] ^ rcon);
      temp[1] = t->sub[temp[2]];
      temp[2] = t->sub[temp[3]];
      temp[3] = t->sub[first];
      rcon = xtime(rcon);
    }
    for (int k = 0; k < 4; ++k) w[4 * i + k] = (uint8_t)(w[4 * (i - 4) + k] ^ temp[k]);
  }
}

static void add_round_key(uint8_t s[16], const uint8_t* k) {
  for (int i = 0; i < 16; ++i) s[i] ^= k[i];
}

static void sub_bytes(uint8_t s[16], const uint8_t* box) {
  for (int i = 0; i < 16; ++i) s[i] = box[s[i]];
}

static void shift_rows(uint8_t s[16]) {
  uint8_t o[16];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) o[r + 4 * c] = s[r + 4 * ((c + r) % 4)];
  memcpy(s, o, 16);
}

static void inv_shift_rows(uint8_t s[16]) {
  uint8_t o[16];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) o[r + 4 * ((c + r) % 4)] = s[r + 4 * c];
  memcpy(s, o, 16);
}

static void mix_columns(uint8_t s[16]) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* a = &s[4 * c];
    const uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    /* 2a ^ 3b = xtime(a) ^ xtime(b) ^ b */
    a[0] = (uint8_t)(xtime(a0) ^ xtime(a1) ^ a1 ^ a2 ^ a3);
    a[1] = (uint8_t)(a0 ^ xtime(a1) ^ xtime(a2) ^ a2 ^ a3);
    a[2] = (uint8_t)(a0 ^ a1 ^ xtime(a2) ^ xtime(a3) ^ a3);
    a[3] = (uint8_t)(xtime(a0) ^ a0 ^ a1 ^ a2 ^ xtime(a3));
  }
}

/* 9a, 11a, 13a and 14a from a, 2a, 4a and 8a. */
static void inv_mix_columns(uint8_t s[16]) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* a = &s[4 * c];
    uint8_t m9[4], m11[4], m13[4], m14[4];
    for (int k = 0; k < 4; ++k) {
      const uint8_t x1 = a[k], x2 = xtime(x1), x4 = xtime(x2), x8 = xtime(x4);
      m9[k] = (uint8_t)(x8 ^ x1);
      m11[k] = (uint8_t)(x8 ^ x2 ^ x1);
      m13[k] = (uint8_t)(x8 ^ x4 ^ x1);
      m14[k] = (uint8_t)(x8 ^ x4 ^ x2);
    }
    a[0] = (uint8_t)(m14[0] ^ m11[1] ^ m13[2] ^ m9[3]);
    a[1] = (uint8_t)(m9[0] ^ m14[1] ^ m11[2] ^ m13[3]);
    a[2] = (uint8_t)(m13[0] ^ m9[1] ^ m14[2] ^ m11[3]);
    a[3] = (uint8_t)(m11[0] ^ m13[1] ^ m9[2] ^ m14[3]);
  }
}

static void encrypt(const sboxes* t, const uint8_t w[176], const uint8_t in[16], uint8_t out[16]) {
  uint8_t s[16];
  memcpy(s, in, 16);
  add_round_key(s, w);
  for (int r = 1; r <= 10; ++r) {
    sub_bytes(s, t->sub);
    shift_rows(s);
    if (r < 10) mix_columns(s);
    add_round_key(s, &w[16 * r]);
  }
  memcpy(out, s, 16);
}

static void decrypt(const sboxes* t, const uint8_t w[176], const uint8_t in[16], uint8_t out[16]) {
  uint8_t s[16];
  memcpy(s, in, 16);
  add_round_key(s, &w[160]);
  for (int r = 9; r >= 0; --r) {
    inv_shift_rows(s);
    sub_bytes(s, t->inv);
    add_round_key(s, &w[16 * r]);
    if (r > 0) inv_mix_columns(s);
  }
  memcpy(out, s, 16);
}

void model_aes128_expand(const uint8_t key[16], uint8_t round_keys[176]) {
  sboxes t;
  derive(&t);
  expand(&t, key, round_keys);
}

void model_aes128_encrypt(const uint8_t round_keys[176], const uint8_t in[16], uint8_t out[16]) {
  sboxes t;
  derive(&t);
  encrypt(&t, round_keys, in, out);
}

void model_aes128_decrypt(const uint8_t round_keys[176], const uint8_t in[16], uint8_t out[16]) {
  sboxes t;
  derive(&t);
  decrypt(&t, round_keys, in, out);
}

static void to_bytes(uint64_t lo, uint64_t hi, uint8_t b[16]) {
  for (int i = 0; i < 8; ++i) {
    b[i] = (uint8_t)(lo >> (8 * i));
    b[8 + i] = (uint8_t)(hi >> (8 * i));
  }
}

static uint64_t word_at(const uint8_t* b) {
  uint64_t w = 0;
  for (int i = 7; i >= 0; --i) w = (w << 8) | b[i];
  return w;
}

void model_aes_pass(unsigned seed, uint64_t blocks, block_outcome* out) {
  sboxes t;
  derive(&t);
  model_gen g;
  model_gen_start(&g, 0xAE5AE50000000002ull, seed);
  model_digest d;
  model_digest_start(&d, &g);
  uint8_t key[4][16], plain[4][16];
  for (int s = 0; s < 4; ++s) {
    const uint64_t k0 = model_gen_next(&g), k1 = model_gen_next(&g);
    to_bytes(k0, k1, key[s]);
    const uint64_t p0 = model_gen_next(&g), p1 = model_gen_next(&g);
    to_bytes(p0, p1, plain[s]);
  }
  for (unsigned c = 0; c < 16; ++c) {
    for (uint64_t i = 0; i < blocks; ++i) {
      for (int s = 0; s < 4; ++s) {
        uint8_t w[176], cipher[16], back[16];
        uint8_t assists[16] = {0}, rcon = 1;
        expand(&t, key[s], w);
        for (int r = 1; r <= 10; ++r) {
          uint8_t a[16];
          keygen_assist(&t, &w[16 * (r - 1)], rcon, a);
          for (int k = 0; k < 16; ++k) assists[k] ^= a[k];
          rcon = xtime(rcon);
        }
        encrypt(&t, w, plain[s], cipher);
        decrypt(&t, w, cipher, back);
        model_digest_fold(&d, (unsigned)s, word_at(cipher), word_at(cipher + 8));
        model_digest_fold(&d, (unsigned)s, word_at(back), word_at(back + 8));
        model_digest_fold(&d, (unsigned)s, word_at(assists), word_at(assists + 8));
        memcpy(plain[s], cipher, 16);
        for (int k = 0; k < 16; ++k) key[s][k] ^= back[k];
      }
    }
    out->checkpoints[c] = model_digest_checkpoint(&d);
  }
  model_finish(out);
}
