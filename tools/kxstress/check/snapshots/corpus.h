// The snapshot corpus as read from its file: every length, offset, count and
// index is checked before use, and a damaged, truncated or foreign file is
// refused with a one-line reason.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/units.h"
#include "check/snapshots/corpus_format.h"

namespace kxstress::snapshots {

struct WordValue {
  uint16_t word = 0;  // index into the state image
  uint64_t value = 0; // the end value, or for an undefined mask the bits left undefined
  bool operator==(const WordValue&) const = default;
};

struct Snapshot {
  uint32_t id = 0;
  uint32_t features = 0; // Feature bits it needs
  uint8_t width = 16;    // 16, 32 or 64: see owns_word
  uint8_t flags = 0;
  uint64_t state_seed = 0;          // expands to the initial state (initial_state.h)
  std::vector<uint8_t> code;        // run from the start of the code page
  std::vector<uint16_t> forms;      // the form of each instruction, as indices into Corpus::forms
  std::vector<WordValue> end;       // words whose end value differs from the initial one, ascending
  std::vector<WordValue> undefined; // bits the architecture leaves undefined at the end, ascending
  bool operator==(const Snapshot&) const = default;
};

struct Form {
  Level level = Level::general;
  std::string name; // mnemonic and operand kinds, "vaddps zmm{k}, zmm, m512"
  bool operator==(const Form&) const = default;
};

// The processor whose end states the corpus holds: where they are pinned
// (elsewhere a runner judges by agreement across cores).
struct Origin {
  std::string vendor; // "AuthenticAMD", at most 16 printable characters
  uint32_t family = 0, model = 0, stepping = 0;
  bool operator==(const Origin&) const = default;
};

struct Corpus {
  uint32_t corpus_version = 0;
  uint64_t seed = 0;
  Origin origin;
  std::vector<Form> forms;
  std::vector<Snapshot> snapshots;
  bool operator==(const Corpus&) const = default;
};

// The file's bytes to a corpus, or why they are not one.
Parsed<Corpus> parse_corpus(std::span<const uint8_t> file);

// The payload a corpus file holds, before compression (docs/snapshots.md);
// the generator writes it, parse_corpus reads it.
std::vector<uint8_t> encode_payload(const Corpus& corpus);
// The whole file: header, compressed payload.
std::vector<uint8_t> encode_corpus(const Corpus& corpus);
// A payload in a file with these header counts, checksums made right.
std::vector<uint8_t> wrap_payload(std::span<const uint8_t> payload, uint32_t snapshot_count, uint32_t form_count,
                                  uint32_t corpus_version, uint64_t seed);

} // namespace kxstress::snapshots
