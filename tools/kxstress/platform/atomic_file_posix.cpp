#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "platform/atomic_file.h"

namespace kxstress {
namespace {

std::string reason() { return std::strerror(errno); }

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A final symbolic link is followed only when this user or the directory's
// owner owns it (the kernel's protected_symlinks rule, which cannot help
// once the link is resolved here): another user's link in a shared
// directory would make root replace the file it names. Fills `target` with
// the file to replace; empty, or the reason the path is refused.
std::string target_of(const std::string& path, std::string& target) {
  target = path;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  struct stat dir {};
  if (stat(directory_of(path).c_str(), &dir) != 0) return reason();
  if (st.st_uid != geteuid() && st.st_uid != dir.st_uid)
    return fmt::format("is a symbolic link owned by another user (uid {}); not followed", st.st_uid);
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) {
    target = resolved;
    return {};
  }
  // A dangling link is replaced itself, never followed to create a file.
  if (errno != ENOENT) return reason();
  return {};
}

// What an existing file at `target` allows; fills `mode` with the mode the
// new file takes. An existing file of this user keeps its permission bits;
// another user's file (planted, perhaps 06777) never lends its mode. Set-id
// and sticky bits are never copied, and nobody else may write: these files
// are verdicts and state, and a state file others can write is refused.
std::string existing_file_problem(const std::string& target, bool& exists, mode_t& mode) {
  struct stat st {};
  exists = false;
  const mode_t mask = umask(0);
  umask(mask);
  mode = 0644 & ~mask;
  if (stat(target.c_str(), &st) != 0) return errno == ENOENT ? "" : reason();
  exists = true;
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if ((st.st_mode & 0222) == 0) return "is read-only";
  if (access(target.c_str(), W_OK) != 0) return reason();
  if (st.st_uid == geteuid()) mode = st.st_mode & 0755;
  return {};
}

// A temporary file next to `target`, opened for writing; -1 with errno set.
// A short name of its own, not the target's name with a suffix: a target
// whose name is near the 255-byte limit still gets one.
int open_temporary(const std::string& target, std::string& temp) {
  const std::string dir = directory_of(target);
  temp = (dir == "/" ? "" : dir) + "/.kxstress-XXXXXX";
  return mkostemp(temp.data(), O_CLOEXEC); // O_EXCL: never an existing file or link
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    text.remove_prefix(size_t(n));
  }
  return true;
}

} // namespace

std::string replaced_file(const std::string& path, std::string& target) { return target_of(path, target); }

std::string report_path_problem(const std::string& path) {
  if (path.empty()) return "empty path";
  std::string target;
  if (std::string why = target_of(path, target); !why.empty()) return why;
  bool exists = false;
  mode_t mode = 0;
  if (std::string why = existing_file_problem(target, exists, mode); !why.empty()) return why;
  // The directory must take the temporary file the report is written to.
  std::string temp;
  const int fd = open_temporary(target, temp);
  if (fd < 0) return reason();
  close(fd);
  unlink(temp.c_str());
  return {};
}

std::string write_file_atomically(const std::string& path, std::string_view text) {
  std::string target;
  if (std::string why = target_of(path, target); !why.empty()) return why;
  bool exists = false;
  mode_t mode = 0;
  if (std::string why = existing_file_problem(target, exists, mode); !why.empty()) return why;
  std::string temp;
  const int fd = open_temporary(target, temp);
  if (fd < 0) return reason();
  std::string why;
  if (fchmod(fd, mode) != 0 || !write_all(fd, text) || fsync(fd) != 0) why = reason();
  if (close(fd) != 0 && why.empty()) why = reason();
  if (why.empty() && rename(temp.c_str(), target.c_str()) != 0) why = reason();
  if (!why.empty()) {
    unlink(temp.c_str());
    return why;
  }
  // The rename itself is durable only once the directory is on disk.
  const int dir = open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY);
  if (dir < 0) return reason();
  if (fsync(dir) != 0 && errno != EINVAL) why = reason();
  close(dir);
  return why;
}

std::FILE* open_fresh_file(const std::string& path, std::string& error) {
  std::string target;
  if (error = target_of(path, target); !error.empty()) return nullptr;
  bool exists = false;
  mode_t mode = 0;
  if (error = existing_file_problem(target, exists, mode); !error.empty()) return nullptr;
  std::string temp;
  const int fd = open_temporary(target, temp);
  if (fd < 0) return error = reason(), nullptr;
  if (fchmod(fd, mode) != 0 || rename(temp.c_str(), target.c_str()) != 0) {
    error = reason();
    close(fd);
    unlink(temp.c_str());
    return nullptr;
  }
  // The name is durable once the directory is on disk; the lines follow as written.
  if (const int dir = open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    fsync(dir);
    close(dir);
  }
  std::FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    error = reason();
    close(fd);
  }
  return f;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  const bool ea = stat(a.c_str(), &sa) == 0, eb = stat(b.c_str(), &sb) == 0;
  if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (ea != eb) return false;
  // Neither exists yet: the same name in the same directory.
  auto resolved = [](const std::string& p) {
    const auto slash = p.rfind('/');
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    char dir[PATH_MAX];
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    return realpath(parent.c_str(), dir) != nullptr ? std::string(dir) + "/" + name : p;
  };
  return resolved(a) == resolved(b);
}

} // namespace kxstress
