// Model of the divide-sqrt check (check/sse/check_divide_sqrt.cpp's description),
// lane by lane with the host's scalar float and double division and square
// root, which are correctly rounded.
#pragma once
#include <cstdint>

#include "model/check_model.h"

namespace check_model {

Outcome divide_sqrt_pass(uint64_t seed, uint64_t steps, const Flip* flip = nullptr);

} // namespace check_model
