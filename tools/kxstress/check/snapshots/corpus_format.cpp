/*
 * Answers which state-image words a vector width owns and which features it needs, and turns
 * feature bits and levels into names by table position.
 */
#include "check/snapshots/corpus_format.h"

#include <bit>

namespace kxstress::snapshots {

bool owns_word(unsigned width, unsigned word) {
  // Words outside the vector and mask ranges belong to every width; an index at or past
  // kStateWords belongs to none.
  if (word < kVectorWord || word >= kDataWord) return word < kStateWords;
  if (word >= kMaskWord) return width == 64;
  const unsigned reg = (word - kVectorWord) / 8, lane = (word - kVectorWord) % 8;
  if (width == 64) return true;
  // Word 64 is register 3, lane 5: width 32 owns lanes 0 to 3 only, so it is refused.
  return reg < 16 && lane < width / 8;
}

uint32_t width_features(unsigned width) {
  if (width == 64) return kAvx | kAvx512f | kAvx512bw;
  return width == 32 ? uint32_t{kAvx} : 0u;
}

const char* feature_name(uint32_t bit) {
  static constexpr const char* names[] = {
      "sse3",    "ssse3",    "sse4.1",   "sse4.2",   "popcnt",     "lzcnt",      "bmi1",      "bmi2", "adx",
      "aes",     "pclmul",   "sha",      "movbe",    "cx16",       "avx",        "fma",       "f16c", "avx2",
      "avx512f", "avx512bw", "avx512dq", "avx512vl", "avx512vnni", "avx512bf16", "avx512vbmi"};
  // Zero or a combined mask has no single name; this also keeps the index below within the table's
  // 25 entries.
  if (!std::has_single_bit(bit) || (bit & kKnownFeatures) == 0) return nullptr;
  return names[std::countr_zero(bit)];
}

const char* level_name(Level level) {
  // Must stay in the order of Level, whose value is the index.
  static constexpr const char* names[] = {"general",  "x87",      "sse",        "avx",        "avx2",      "fma",
                                          "bmi",      "adx",      "aes",        "pclmul",     "sha",       "avx512f",
                                          "avx512bw", "avx512dq", "avx512vnni", "avx512bf16", "avx512vbmi"};
  const auto i = static_cast<unsigned>(level);
  return i < static_cast<unsigned>(Level::count) ? names[i] : "?";
}

} // namespace kxstress::snapshots
