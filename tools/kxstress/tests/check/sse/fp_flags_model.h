// Model of the fp-flags check (check/sse/check_fp_flags.cpp's description): every
// result and every MXCSR flag computed bit by bit on the integer encodings,
// with no floating-point arithmetic of the host.
#pragma once
#include <cstdint>

#include "model/check_model.h"

namespace check_model {

Outcome fp_flags_pass(uint64_t seed, uint64_t steps, const Flip* flip = nullptr);

// One operation of the model, for the hand-picked cases of the tests:
// `op` is the pass's mnemonic ("addss", "cvttsd2si64", ...), x and y the
// operands' bits, csr the MXCSR it runs under. Gives the result's bits
// (comiss and ucomiss: 0) and flags = MXCSR's six flags | EFLAGS << 8.
struct FpResult {
  uint64_t bits;
  unsigned flags;
};
FpResult fp_flags_op(const char* op, uint64_t x, uint64_t y, uint32_t csr);

} // namespace check_model
