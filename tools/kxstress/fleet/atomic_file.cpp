/*
 * Replaces a whole file in one step on POSIX and Windows, with the platform differences kept in
 * three small helpers. write_file_atomically writes to a sibling path, and the order of its steps
 * matters: the data must be on the disk before the rename makes it visible, or a power cut could
 * leave the new name on an empty file.
 */
#include "atomic_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#  include <io.h>
#  include <process.h>
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <unistd.h>
#endif

namespace kxstress::fleet {
namespace {

// The process id keeps two processes writing one target off each other's temporary file. With pid
// 42, "/var/a.prom" gives "/var/.a.prom.42.tmp"; staying in that directory matters because a
// rename cannot cross filesystems.
std::string temporary_name(const std::string& path) {
#ifdef _WIN32
  const int pid = _getpid();
#else
  const int pid = int(getpid());
#endif
  // A leading dot keeps node_exporter's textfile collector, which reads only
  // *.prom, from ever seeing the half-written file.
  const size_t slash = path.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return fmt::format("{}.{}.{}.tmp", dir, base, pid);
}

bool commit(const std::string& tmp, const std::string& path) {
#ifdef _WIN32
  return MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
  return std::rename(tmp.c_str(), path.c_str()) == 0;
#endif
}

int flush_to_disk(std::FILE* f) {
#ifdef _WIN32
  return _commit(_fileno(f));
#else
  return fsync(fileno(f));
#endif
}

} // namespace

bool write_file_atomically(const std::string& path, std::string_view content, std::string& error) {
  const std::string tmp = temporary_name(path);
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    error = fmt::format("cannot write '{}': {}", path, std::strerror(errno));
    return false;
  }
  // fflush must come before the disk flush: it moves the stdio buffer to the system, which can
  // only flush what it has been given.
  bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size() && std::fflush(f) == 0 &&
            flush_to_disk(f) == 0;
  // Saved before fclose, which may change errno.
  const int write_errno = errno;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::remove(tmp.c_str());
    error = fmt::format("cannot write '{}': {}", path, std::strerror(write_errno ? write_errno : EIO));
    return false;
  }
  if (!commit(tmp, path)) {
    const int rename_errno = errno;
    std::remove(tmp.c_str());
    error = fmt::format("cannot replace '{}': {}", path, std::strerror(rename_errno ? rename_errno : EIO));
    return false;
  }
#ifndef _WIN32
  // The rename itself is durable once the directory is flushed.
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  // The new content is already in place here, so a directory that cannot be opened does not turn
  // the result into a failure.
  if (d >= 0) {
    fsync(d);
    close(d);
  }
#endif
  return true;
}

} // namespace kxstress::fleet
