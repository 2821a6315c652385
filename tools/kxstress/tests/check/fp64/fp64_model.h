// Scalar model of the fp64 checks, lane by lane, written from their
// description (check/fp64/pass.h's comment) and sharing no code with them.
#pragma once
#include <cstdint>

#include "model/check_model.h"

namespace check_model {

// A pass of `lanes` double lanes, fused or not, `steps` per checkpoint, from
// the starting seed `seed`. `flip` flips one result's bit (a scalar result
// takes bit % 64); `zero_from` (if not ~0) makes every result of the scalar
// chain from result zero_from on +0. `ranges_held`, if given, says whether a
// pass without a flip kept every word in its range and every offset sum
// exact, as the design argues.
Outcome fp64_pass(unsigned lanes, bool fused, uint64_t seed, uint64_t steps, const Flip* flip = nullptr,
                  uint64_t zero_from = ~uint64_t{0}, bool* ranges_held = nullptr);

} // namespace check_model
