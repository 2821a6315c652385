// Draws snapshots: random encodings over the opcodes of each screened
// instruction-set level, kept where Zydis decodes them and the filter lets
// them in, their memory operands pointed RIP-relative into the data pages,
// their jumps forward inside the code, and no instruction reading what an
// earlier one left undefined.
#pragma once
#include <Zydis/Zydis.h>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "check/snapshots/corpus_format.h"
#include "check/snapshots/initial_state.h"

namespace kxstress::snapshots {

// One opcode of a level: the encoding's fixed parts; the rest is drawn.
struct OpcodeKey {
  uint8_t encoding = 0; // 0 legacy, 1 VEX, 2 EVEX, 3 x87
  uint8_t pp = 0;       // none, 66, F3, F2
  uint8_t map = 0;      // legacy: one byte, 0F, 0F38, 0F3A; VEX and EVEX: 1..3
  uint8_t opcode = 0;
  uint8_t w = 0, l = 0, reg = 0, rm = 0;
  bool memory = false, b = false;
};

struct Drawn {
  std::vector<uint8_t> code;
  std::vector<std::string> forms;
  std::vector<Level> levels;
  uint32_t features = 0;
  unsigned width = 16;
  uint8_t flags = 0;
  std::vector<std::pair<uint16_t, uint64_t>> undefined; // word, bits, ascending
  uint64_t state_seed = 0;
};

class Drawer {
public:
  // Only opcodes whose features `available` covers (this machine's).
  explicit Drawer(uint32_t available);
  // Snapshot `index` of the corpus drawn from `seed`: a pure function of the two.
  Drawn draw(uint64_t seed, uint64_t index) const;
  size_t opcode_count(Level level) const { return keys_[static_cast<size_t>(level)].size(); }

private:
  uint32_t available_;
  ZydisDecoder decoder_;
  std::array<std::vector<OpcodeKey>, static_cast<size_t>(Level::count)> keys_;
  std::vector<Level> levels_; // the levels with opcodes
};

// The bytes of an opcode key with its free fields from `bits` (0 gives the
// plain form: registers 0, no mask, no REX beyond W); the memory form's
// modrm is RIP-relative with a zero displacement.
size_t assemble(const OpcodeKey& key, uint64_t bits, uint8_t* out);

} // namespace kxstress::snapshots
