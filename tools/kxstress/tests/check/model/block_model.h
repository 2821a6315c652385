/* Plain C models of the block checks (crc32, aes, sha, clmul), written from
 * the algorithms' definitions (FIPS-197, FIPS 180-4, CRC-32C, carry-less
 * multiplication) and from the passes' descriptions in the check sources,
 * sharing no code with them. The pinned references come from here. */
#ifndef KX_BLOCK_MODEL_H
#define KX_BLOCK_MODEL_H
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint64_t checkpoints[16];
  uint64_t digest;
} block_outcome;

/* The algorithms, checked against their published vectors. */
uint32_t model_crc32c_update(uint32_t crc, const uint8_t* bytes, size_t n); /* raw update, no inversions */
uint8_t model_aes_sbox(uint8_t x);                                          /* field inverse, then the affine map */
uint8_t model_aes_inv_sbox(uint8_t x);
void model_aes128_expand(const uint8_t key[16], uint8_t round_keys[176]);
void model_aes128_encrypt(const uint8_t round_keys[176], const uint8_t in[16], uint8_t out[16]);
void model_aes128_decrypt(const uint8_t round_keys[176], const uint8_t in[16], uint8_t out[16]);
void model_sha256_compress(uint32_t h[8], const uint32_t w[16]);
void model_sha1_compress(uint32_t h[5], const uint32_t w[16]);
void model_clmul64(uint64_t a, uint64_t b, uint64_t* lo, uint64_t* hi);

/* The passes, `blocks` blocks per checkpoint, from `seed`. */
void model_crc32_pass(unsigned seed, uint64_t blocks, block_outcome* out);
void model_aes_pass(unsigned seed, uint64_t blocks, block_outcome* out);
void model_sha_pass(unsigned seed, uint64_t blocks, block_outcome* out);
void model_clmul_pass(unsigned seed, uint64_t blocks, block_outcome* out);
/* 16 bytes: the SSE4.1 pass; 32: the AVX2 pass, with its variable shifts and gathers. */
void model_vector_integer_pass(unsigned width_bytes, unsigned seed, uint64_t steps, block_outcome* out);
void model_avx512_extended_pass(unsigned seed, uint64_t steps, block_outcome* out);
void model_avx512_vnni_pass(unsigned seed, uint64_t steps, block_outcome* out);
void model_avx512_bf16_pass(unsigned seed, uint64_t steps, block_outcome* out);
/* bfloat16 as vcvtneps2bf16 rounds a float (as bits); one 32-bit lane of
 * vdpbf16ps: acc plus the products of the bfloat16 pairs (as bits). */
uint16_t model_bf16_from_float(uint32_t x);
uint32_t model_dpbf16_lane(uint32_t acc, uint32_t a_pair, uint32_t b_pair);

/* Shared by the models: the passes' generator and digest, from their
 * description in check/block_pass.h. */
typedef struct {
  uint64_t s;
} model_gen;
void model_gen_start(model_gen* g, uint64_t tag, unsigned seed);
uint64_t model_gen_next(model_gen* g);
typedef struct {
  uint64_t w[8];
} model_digest;
void model_digest_start(model_digest* d, model_gen* g);
void model_digest_fold(model_digest* d, unsigned slot, uint64_t lo, uint64_t hi);
uint64_t model_digest_checkpoint(const model_digest* d);
void model_finish(block_outcome* out); /* the digest from the checkpoints */
uint64_t model_reduce(const uint64_t* words, unsigned n);

#ifdef __cplusplus
}
#endif
#endif
