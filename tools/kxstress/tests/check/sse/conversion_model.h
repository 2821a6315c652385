// Model of the conversion check (check/sse/check_conversion.cpp's description): every
// rounding done in integer arithmetic from the bit patterns, by mode, with
// no floating-point conversion of the host.
#pragma once
#include <cstdint>

#include "model/check_model.h"

namespace check_model {

Outcome conversion_pass(uint64_t seed, uint64_t steps, const Flip* flip = nullptr);

} // namespace check_model
