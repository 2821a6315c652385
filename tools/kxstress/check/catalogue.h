// The catalogue: every check the tool knows, in the order `info` lists
// them (check/catalogue.cpp), and the one by name.
#pragma once
#include <string_view>
#include <vector>

#include "check/descriptor.h"

namespace kxstress::check {

// The one list (check/catalogue.cpp).
const std::vector<const Descriptor*>& catalogue();

// The check called `name`, or null.
const Descriptor* find(std::string_view name);

} // namespace kxstress::check
