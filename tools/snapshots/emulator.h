// The second opinion: Unicorn 2 runs a snapshot from the same initial state
// and its end state is set beside the hardware's. Unicorn (QEMU 5's x86
// translator) has no AVX, so only snapshots of the legacy encodings and
// VEX-encoded general-purpose instructions can be run; the rest are "not
// emulated". Compared: GPRs, the arithmetic flags, MXCSR, the x87 state,
// xmm0-15 and the data pages.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "check/snapshots/corpus_format.h"
#include "check/snapshots/initial_state.h"

struct uc_struct;

namespace kxstress::snapshots {

class Emulator {
public:
  Emulator();
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;
  bool ok() const { return uc_ != nullptr; }
  // After the emulator crashed inside run: its state is lost, and so is its
  // memory (closing it could crash again); a new one takes its place.
  void abandon();

  enum class Outcome { ran, not_emulated, faulted };
  // The end state of the words the emulator models (emulated_word).
  Outcome run(const std::vector<uint8_t>& code, const StateImage& in, StateImage& out, std::string& why);

private:
  void open();
  uc_struct* uc_ = nullptr;
  std::array<uint8_t, kPageSize> page_{};
};

// Whether the emulator's end state of `word` is compared with the hardware's.
bool emulated_word(unsigned word);

} // namespace kxstress::snapshots
