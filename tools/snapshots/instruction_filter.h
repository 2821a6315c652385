// Which decoded instructions a snapshot may hold, at which instruction-set
// level each counts, and what it leaves undefined. A snapshot must compute
// the same end state on every correct core of a kind, from its initial state
// alone, inside its own pages: so out go system calls and interrupts, time
// and random sources, identification and state-save instructions, anything
// privileged, memory the generator cannot pin into the data pages, and
// branches that could leave the code.
#pragma once
#include <Zydis/Zydis.h>
#include <cstdint>
#include <string>

#include "check/snapshots/corpus_format.h"

namespace kxstress::snapshots {

struct Verdict {
  bool keep = false;
  const char* why = ""; // the reason it is out
  Level level = Level::general;
  uint32_t features = 0;         // Feature bits it needs
  unsigned width = 16;           // vector registers it touches: 16, 32 or 64
  bool relative_branch = false;  // a near relative jump: the generator points it forward inside the code
  bool vendor_specific = false;  // a result the manuals leave to the implementation's precision
  bool undefined_result = false; // its destination is architecturally undefined for some inputs
};

// An instruction as decoded in 64-bit mode. Its explicit memory operand,
// if any, must already be RIP-relative (the generator then points it into
// the data pages); any other addressing is out.
Verdict classify(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* operands);

// "vaddps{evex} zmm{k}{z}, zmm, m512": mnemonic and operand kinds.
std::string form_name(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* operands);

} // namespace kxstress::snapshots
