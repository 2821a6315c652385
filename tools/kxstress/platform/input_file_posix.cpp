#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <string_view>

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

int lock_beside(const std::string& path, std::string& error) {
  const std::string name = path + ".lock";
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
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    close(fd);
    error = e == EWOULDBLOCK
                ? fmt::format("another screening holds the state file '{}' (locked through '{}')", path, name)
                : fmt::format("cannot lock '{}': {}", name, std::strerror(e));
    return -1;
  }
  return fd;
}

void unlock(int handle) {
  if (handle >= 0) close(handle);
}

std::string sysfs_root_override() {
  const char* env = std::getenv("KXSTRESS_SYSFS_ROOT");
  return env != nullptr && *env != '\0' && std::string_view(env) != "/" ? env : "";
}

} // namespace kxstress
