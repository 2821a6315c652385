/* CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) one bit at a time,
 * and the crc32 check's pass: four chains of the raw update over the same
 * bytes, so on a correct processor all four hold the same value. */
#include "model/block_model.h"

uint32_t model_crc32c_update(uint32_t crc, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= bytes[i];
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return crc;
}

void model_crc32_pass(unsigned seed, uint64_t blocks, block_outcome* out) {
  model_gen g;
  model_gen_start(&g, 0xC0C32C0000000001ull, seed);
  model_digest d;
  model_digest_start(&d, &g);
  uint32_t crc = (uint32_t)model_gen_next(&g);
  uint64_t block = 0;
  for (unsigned c = 0; c < 16; ++c) {
    for (uint64_t i = 0; i < blocks; ++i, ++block) {
      uint8_t bytes[64];
      for (int k = 0; k < 8; ++k) {
        const uint64_t w = model_gen_next(&g);
        for (int b = 0; b < 8; ++b) bytes[8 * k + b] = (uint8_t)(w >> (8 * b));
      }
      crc = model_crc32c_update(crc, bytes, 64);
      const uint64_t both = crc | ((uint64_t)crc << 32); /* b and w; l and q */
      model_digest_fold(&d, (unsigned)(block % 4), both, both);
    }
    out->checkpoints[c] = model_digest_checkpoint(&d);
  }
  model_finish(out);
}
