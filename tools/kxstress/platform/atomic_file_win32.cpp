#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <filesystem>

#include "platform/atomic_file.h"

namespace kxstress {
namespace {

std::string reason() { return std::strerror(errno); }

std::string existing_file_problem(const std::string& path) {
  const DWORD attrs = GetFileAttributesA(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return {};
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return "is a directory";
  if (attrs & FILE_ATTRIBUTE_READONLY) return "is read-only";
  return {};
}

// A short name of its own beside `path`, not `path` with a suffix: a name
// near the 255-character limit still gets one.
int open_temporary(const std::string& path, std::string& temp) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string name =
        ".kxstress-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt) + ".tmp";
    temp = dir.empty() ? name : (dir / name).string();
    const int fd = _open(temp.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

} // namespace

// No symbolic links to resolve for another user's sake: the path itself.
std::string replaced_file(const std::string& path, std::string& target) {
  target = path;
  return {};
}

std::string report_path_problem(const std::string& path) {
  if (path.empty()) return "empty path";
  if (std::string why = existing_file_problem(path); !why.empty()) return why;
  std::string temp;
  const int fd = open_temporary(path, temp);
  if (fd < 0) return reason();
  _close(fd);
  _unlink(temp.c_str());
  return {};
}

std::string write_file_atomically(const std::string& path, std::string_view text) {
  if (std::string why = existing_file_problem(path); !why.empty()) return why;
  std::string temp;
  const int fd = open_temporary(path, temp);
  if (fd < 0) return reason();
  std::string why;
  for (std::string_view rest = text; why.empty() && !rest.empty();) {
    const int n = _write(fd, rest.data(), unsigned(std::min<size_t>(rest.size(), 1u << 30)));
    if (n <= 0)
      why = n < 0 ? reason() : "short write";
    else
      rest.remove_prefix(size_t(n));
  }
  if (why.empty() && _commit(fd) != 0) why = reason();
  if (_close(fd) != 0 && why.empty()) why = reason();
  if (why.empty()) {
    // A handle another process still holds on the old file (a virus scanner,
    // an indexer, a process being torn down) refuses the rename for a
    // moment: try again for up to two seconds before giving up.
    DWORD error = 0;
    for (int attempt = 0; attempt < 40; ++attempt) {
      if (MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = 0;
        break;
      }
      error = GetLastError();
      if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
      Sleep(50);
    }
    if (error != 0) why = "cannot replace the file (error " + std::to_string(error) + ")";
  }
  if (!why.empty()) _unlink(temp.c_str());
  return why;
}

std::FILE* open_fresh_file(const std::string& path, std::string& error) {
  if (error = existing_file_problem(path); !error.empty()) return nullptr;
  // _N: not inherited by child processes.
  std::FILE* f = std::fopen(path.c_str(), "wbN");
  if (f == nullptr) error = reason();
  return f;
}

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  const auto pa = std::filesystem::weakly_canonical(a, ea), pb = std::filesystem::weakly_canonical(b, eb);
  if (ea || eb) return a == b;
  std::wstring wa = pa.wstring(), wb = pb.wstring();
  // NTFS names compare without case.
  std::transform(wa.begin(), wa.end(), wa.begin(), ::towlower);
  std::transform(wb.begin(), wb.end(), wb.begin(), ::towlower);
  return wa == wb;
}

} // namespace kxstress
