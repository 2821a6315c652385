// Writes a file an operator or a collector depends on so that a reader sees
// either the old content or the new, never half of it: a temporary file in
// the same directory, flushed to the disk, then renamed over the target.
#pragma once
#include <string>
#include <string_view>

namespace kxstress::fleet {

// False with a one-line reason (naming the path) when any step fails; the
// temporary file is removed then and the target is left as it was.
bool write_file_atomically(const std::string& path, std::string_view content, std::string& error);

} // namespace kxstress::fleet
