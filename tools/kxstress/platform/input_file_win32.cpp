#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string_view>

#include "platform/input_file.h"

namespace kxstress {

// Windows has no FIFOs in the file system and no POSIX owners: a regular
// file, bounded in size, is all that is checked.
InputFile read_input_file(const std::string& path, size_t cap) {
  InputFile in;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    in.missing = true;
    in.error = std::strerror(ENOENT);
    return in;
  }
  if (std::filesystem::is_directory(status)) return in.error = "is a directory", in;
  if (!std::filesystem::is_regular_file(status)) return in.error = "is not a regular file", in;
  std::ifstream f(path, std::ios::binary);
  if (!f) return in.error = std::strerror(errno), in;
  // A buffer the size of the file and one byte more (to see it grew), grown
  // only as the file does, never past cap + 1.
  const auto size = std::filesystem::file_size(path, ec);
  in.text.resize(ec ? 4096 : size_t(std::min<uintmax_t>(size, cap)) + 1);
  size_t got = 0;
  for (;;) {
    if (got == in.text.size()) {
      if (got > cap) break;
      in.text.resize(std::min(std::max<size_t>(2 * got, 4096), cap + 1));
    }
    f.read(in.text.data() + got, std::streamsize(in.text.size() - got));
    got += size_t(f.gcount());
    if (!f) break;
  }
  in.text.resize(got);
  if (in.text.size() > cap) {
    in.text.clear();
    in.error = fmt::format("is more than the {} bytes allowed", cap);
  }
  return in;
}

std::FILE* open_input_stream(const std::string& path, std::string& error) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return error = std::strerror(ENOENT), nullptr;
  if (std::filesystem::is_directory(status)) return error = "is a directory", nullptr;
  if (!std::filesystem::is_regular_file(status)) return error = "is not a regular file", nullptr;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) error = std::strerror(errno);
  return f;
}

// No lock on Windows yet: one screening per state file is the operator's to
// keep there (kxstress(1) says so).
int lock_beside(const std::string&, std::string&, bool* held) {
  if (held != nullptr) *held = false;
  return 0;
}
void unlock(int) {}

std::string sysfs_root_override() {
  const char* env = std::getenv("KXSTRESS_SYSFS_ROOT");
  return env != nullptr && *env != '\0' && std::string_view(env) != "/" ? env : "";
}

} // namespace kxstress
