// Runs snapshots on this processor, in this thread: the code page mapped
// read-and-execute (writable only while it is being filled, never both),
// the data pages right after it, the register file loaded, the code run to
// its exit jump, and the end state captured. A fault inside the snapshot is
// caught and reported by its signal number.
#pragma once
#include <csetjmp>
#include <cstdint>
#include <vector>

#include "check/snapshots/initial_state.h"

namespace kxstress::snapshots {

// Set while this thread runs code that may fault by no fault of ours (the
// emulator): a fault there jumps back here with the signal number.
extern thread_local sigjmp_buf* fault_escape;

class HardwareWindow {
public:
  // A window of the calling thread's own (three pages: code, data).
  HardwareWindow();
  ~HardwareWindow();
  HardwareWindow(const HardwareWindow&) = delete;
  HardwareWindow& operator=(const HardwareWindow&) = delete;
  bool ok() const { return base_ != nullptr; }

  // 0 and the end state in `out` (the words `width` owns), or the signal.
  int run(const std::vector<uint8_t>& code, unsigned width, const StateImage& in, StateImage& out);

private:
  uint8_t* base_ = nullptr;
  void* alt_stack_ = nullptr;
};

} // namespace kxstress::snapshots
