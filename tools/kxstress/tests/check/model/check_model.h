// Scalar model of the checked workloads, lane by lane, written from their
// description and independent of the vector code: the pinned references come
// from here, and the tests compare every pass against them.
#pragma once
#include <array>
#include <cstdint>

namespace check_model {

struct Flip {
  uint64_t op;  // result number in pass order
  unsigned bit; // bit of that result, lane 0 first
};

// Float operations seen by a vector pass and how many had only normal
// operands and a normal result.
struct Operands {
  uint64_t float_ops = 0;
  uint64_t normal = 0;
};

struct Outcome {
  std::array<uint64_t, 16> checkpoints{};
  uint64_t digest = 0;
  uint64_t mismatches = 0; // memory: words that read back wrong
};

// A vector pass of `lanes` 32-bit lanes, fused multiply-add or not, `steps`
// steps per checkpoint, from `seed`.
Outcome vector_pass(unsigned lanes, bool fused, uint64_t seed, uint64_t steps, const Flip* flip = nullptr,
                    Operands* seen = nullptr);

// The memory pass over `words` words from `seed`.
Outcome memory_pass(uint64_t words, uint64_t seed, const Flip* flip = nullptr);

// What word i of the memory pass holds after sweep r (0: the fill, 7: the last write).
uint64_t memory_word(uint64_t seed, uint64_t i, unsigned round);

// Results one vector step folds in.
constexpr uint64_t results_per_step(bool fused) { return fused ? 22 : 38; }

} // namespace check_model
