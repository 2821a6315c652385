// Reads a corpus file back and runs every snapshot this processor can run
// once more, against its stored end state: the whole path a runner takes
// (reader, initial state expansion, masks), here on the generator's side.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace kxstress::snapshots {

// 0 when every snapshot ran to its expected end state, 1 when one did not
// (each named on stderr), 2 when the file is refused. `corrupt` flips one
// expected bit of that snapshot first, to show a wrong state is named.
int replay(const std::string& path, uint32_t available, std::optional<uint32_t> corrupt);

} // namespace kxstress::snapshots
