/* The generator (splitmix64) and the digest the block checks share. */
#include "model/block_model.h"

static uint64_t finaliser(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

/* Starting from n gives the 8-word checkpoint and the 16-word final digest different initial
   values, and chaining through the finaliser makes word order matter. */
uint64_t model_reduce(const uint64_t* w, unsigned n) {
  uint64_t h = 0x243F6A8885A308D3ull ^ n;
  for (unsigned i = 0; i < n; ++i) h = finaliser(h ^ w[i]);
  return h;
}

void model_gen_start(model_gen* g, uint64_t tag, unsigned seed) { g->s = tag ^ ((uint64_t)seed << 32); }

uint64_t model_gen_next(model_gen* g) {
  g->s += 0x9E3779B97F4A7C15ull;
  return finaliser(g->s);
}

void model_digest_start(model_digest* d, model_gen* g) {
  for (int i = 0; i < 8; ++i) d->w[i] = model_gen_next(g);
}

/* Each operation is invertible for a fixed r (129 is odd), so two differing digest words still
   differ after folding the same value. */
static uint64_t fold_word(uint64_t d, uint64_t r) {
  uint64_t t = d ^ r;
  t = t * 129u; /* t + (t << 7) */
  return t ^ (t >> 29);
}

/* slot must be 0 to 3: slot 3 fills w[6] and w[7], the last pair. */
void model_digest_fold(model_digest* d, unsigned slot, uint64_t lo, uint64_t hi) {
  d->w[2 * slot] = fold_word(d->w[2 * slot], lo);
  d->w[2 * slot + 1] = fold_word(d->w[2 * slot + 1], hi);
}

uint64_t model_digest_checkpoint(const model_digest* d) { return model_reduce(d->w, 8); }

void model_finish(block_outcome* out) { out->digest = model_reduce(out->checkpoints, 16); }
