// A snapshot's initial state, expanded from its 64-bit seed so that the
// corpus stores eight bytes instead of some ten thousand. The expansion is
// part of the file format: changing it changes kFormatVersion.
#pragma once
#include <array>
#include <cstdint>

#include "check/snapshots/corpus_format.h"

namespace kxstress::snapshots {

using StateImage = std::array<uint64_t, kStateWords>;

// Registers and data pages for a snapshot of this vector width; the words
// the width does not own are zero.
StateImage initial_state(uint64_t seed, unsigned width);

// The image with the snapshot's end values put in.
StateImage expected_end_state(const StateImage& initial, const auto& end_values) {
  StateImage image = initial;
  for (const auto& e : end_values) image[e.word] = e.value;
  return image;
}

} // namespace kxstress::snapshots
