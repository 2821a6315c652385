#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/input_file.h"

namespace kxstress {

OpenedInput open_input(const std::string& path, size_t cap) {
  OpenedInput o;
  o.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (o.fd < 0) {
    o.error = errno;
    return o;
  }
  struct stat st {};
  if (fstat(o.fd, &st) != 0)
    o.error = errno;
  else if (S_ISDIR(st.st_mode))
    o.refused = "is a directory";
  else if (!S_ISREG(st.st_mode))
    o.refused = "is not a regular file";
  else if (uint64_t(st.st_size) > cap)
    o.refused = fmt::format("is {} bytes, more than the {} bytes allowed", uint64_t(st.st_size), cap);
  else {
    o.others_may_write = st.st_uid != geteuid() || (st.st_mode & 022) != 0;
    o.size = uint64_t(st.st_size);
  }
  if (o.error != 0 || !o.refused.empty()) {
    close(o.fd);
    o.fd = -1;
  }
  return o;
}

InputFile read_input_file(const std::string& path, size_t cap) {
  InputFile in;
  const OpenedInput o = open_input(path, cap);
  if (o.fd < 0) {
    in.missing = o.error == ENOENT;
    in.error = o.refused.empty() ? std::strerror(o.error) : o.refused;
    return in;
  }
  in.others_may_write = o.others_may_write;
  // A buffer the size of the file and one byte more, to see it grew; it
  // grows only as the file does (procfs gives 0), never past cap + 1. One
  // of cap + 1 for every file would map and unmap 32 MiB per report.
  in.text.resize(std::min<size_t>(size_t(o.size) + 1, cap + 1));
  size_t got = 0;
  for (;;) {
    if (got == in.text.size()) {
      if (got > cap) break;
      in.text.resize(std::min(std::max<size_t>(2 * got, 4096), cap + 1));
    }
    const ssize_t n = read(o.fd, in.text.data() + got, in.text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      in.error = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  in.text.resize(got);
  if (in.error.empty() && got > cap) in.error = fmt::format("is more than the {} bytes allowed", cap);
  close(o.fd);
  if (!in.error.empty()) in.text.clear();
  return in;
}

std::FILE* open_input_stream(const std::string& path, std::string& error) {
  const OpenedInput o = open_input(path, SIZE_MAX);
  if (o.fd < 0) {
    error = o.refused.empty() ? std::strerror(o.error) : o.refused;
    return nullptr;
  }
  // Opened without blocking (a FIFO would have waited); a regular file reads the same either way.
  std::FILE* f = fdopen(o.fd, "rb");
  if (f == nullptr) {
    error = std::strerror(errno);
    close(o.fd);
  }
  return f;
}

namespace {

// Who may remove the lock file: a directory another user owns (root aside),
// or one anyone may write without the sticky bit, lets that user delete it
// while a screening holds it, and a second screening then locks a new one.
std::string lock_directory_problem(const std::string& name) {
  const auto slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return std::strerror(errno);
  if (st.st_uid != geteuid() && st.st_uid != 0)
    return fmt::format("its directory is owned by another user (uid {}), who could remove it", st.st_uid);
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0)
    return "its directory lets every user remove it (writable by all, not sticky)";
  return {};
}

// "<target>.lock", or where that name would pass the 255-byte limit of a
// file name, the target's name cut short with a hash of all of it: every
// state name a screening can write gets its own lock.
std::string lock_name(const std::string& target) {
  constexpr size_t kNameMax = 255;
  const auto slash = target.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  if (target.size() - base + 5 <= kNameMax) return target + ".lock";
  uint64_t h = 0xcbf29ce484222325ull; // FNV-1a
  for (size_t i = base; i < target.size(); ++i) h = (h ^ static_cast<unsigned char>(target[i])) * 0x100000001b3ull;
  return target.substr(0, base + kNameMax - 5 - 17) + fmt::format("-{:016x}.lock", h);
}

} // namespace

int lock_beside(const std::string& path, std::string& error, bool* held) {
  if (held != nullptr) *held = false;
  // The lock of the file a write replaces, not of the name given: a link to
  // the state meets the lock of the state itself.
  std::string target;
  if (std::string why = replaced_file(path, target); !why.empty()) {
    error = fmt::format("cannot lock the state file '{}': {}", path, why);
    return -1;
  }
  const std::string name = lock_name(target);
  if (std::string why = lock_directory_problem(name); !why.empty()) {
    error = fmt::format("the lock file '{}' is not safe: {}", name, why);
    return -1;
  }
  // A lock file removed between its open and its lock is no lock: retried.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Never through a link: the lock file is created as root in the state's
    // directory, which others may share.
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = fmt::format("cannot open the lock file '{}': {}", name, std::strerror(errno));
      return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      error = fmt::format("the lock file '{}' is not a regular file", name);
      return -1;
    }
    // The state's own rule: another user's lock file (or one others may
    // write) could be removed or held by that user at will.
    if (st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
      close(fd);
      error = fmt::format("the lock file '{}' is owned or writable by another user: not trusted", name);
      return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      close(fd);
      if (e == EWOULDBLOCK && held != nullptr) *held = true;
      error = e == EWOULDBLOCK
                  ? fmt::format("another screening holds the state file '{}' (locked through '{}')", path, name)
                  : fmt::format("cannot lock '{}': {}", name, std::strerror(e));
      return -1;
    }
    struct stat now {};
    if (lstat(name.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) return fd;
    close(fd);
  }
  error = fmt::format("the lock file '{}' keeps being replaced", name);
  return -1;
}

void unlock(int handle) {
  if (handle >= 0) close(handle);
}

std::string sysfs_root_override() {
  const char* env = std::getenv("KXSTRESS_SYSFS_ROOT");
  return env != nullptr && *env != '\0' && std::string_view(env) != "/" ? env : "";
}

} // namespace kxstress
