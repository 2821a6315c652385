// Model of the x87 check (check/x87/check.cpp's description), sharing no code
// with it. The 24- and 53-bit chains are computed in float and double, with
// the rounding direction from the exact residual; the 64-bit chain in the
// host's long double (the x87 format itself, at its default 64-bit
// precision), its residuals from fmal, which rounds once in software.
#pragma once
#include <cstdint>

#include "model/check_model.h"

namespace check_model {

Outcome x87_pass(uint64_t seed, uint64_t steps, const Flip* flip = nullptr);

} // namespace check_model
