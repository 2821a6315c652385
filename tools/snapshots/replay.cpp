/*
 * Parses a corpus, then for each snapshot the processor can run expands the initial state from its
 * seed, derives the expected end state from that and the stored end words, runs the code in one
 * shared window and compares the results. Bits marked undefined and words the snapshot's width
 * does not own are left out. A failed parse or mapping returns before anything runs, while a wrong
 * snapshot is counted and the loop goes on.
 */
#include "replay.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "check/snapshots/corpus.h"
#include "check/snapshots/initial_state.h"
#include "hardware.h"

namespace kxstress::snapshots {

int replay(const std::string& path, uint32_t available, std::optional<uint32_t> corrupt) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = parse_corpus(file);
  if (!parsed.ok()) {
    std::fprintf(stderr, "kxsnapgen: %s: %s\n", path.c_str(), parsed.error().c_str());
    return 2;
  }
  Corpus corpus = parsed.value();
  HardwareWindow window;
  if (!window.ok()) {
    std::fprintf(stderr, "kxsnapgen: cannot map the snapshot window\n");
    return 2;
  }
  size_t ran = 0, skipped = 0, wrong = 0;
  StateImage actual;
  for (auto& s : corpus.snapshots) {
    // One missing bit is enough to skip: needing 0b110 with 0b010 available leaves 0b100. Skips do
    // not change the return value.
    if ((s.features & ~available) != 0) {
      ++skipped;
      continue;
    }
    const StateImage initial = initial_state(s.state_seed, s.width);
    StateImage expected = expected_end_state(initial, s.end);
    if (corrupt && *corrupt == s.id) expected[s.end.empty() ? kGprWord : s.end.front().word] ^= 1;
    StateImage undefined{};
    for (const auto& u : s.undefined) undefined[u.word] = u.value;
    ++ran;
    if (const int sig = window.run(s.code, s.width, initial, actual); sig != 0) {
      std::fprintf(stderr, "snapshot %u: signal %d\n", s.id, sig);
      ++wrong;
      continue;
    }
    // Stops at the first differing word, so a snapshot adds at most one to the wrong count.
    for (unsigned w = 0; w < kStateWords; ++w)
      if (owns_word(s.width, w) && ((actual[w] ^ expected[w]) & ~undefined[w]) != 0) {
        std::fprintf(stderr, "snapshot %u: word %u: expected %016llx, got %016llx\n", s.id, w,
                     static_cast<unsigned long long>(expected[w] & ~undefined[w]),
                     static_cast<unsigned long long>(actual[w] & ~undefined[w]));
        ++wrong;
        break;
      }
  }
  std::fprintf(stderr, "kxsnapgen: %zu snapshots ran, %zu wrong, %zu skipped (features this processor lacks)\n", ran,
               wrong, skipped);
  return wrong == 0 ? 0 : 1;
}

} // namespace kxstress::snapshots
