#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <string_view>

#include "platform/input_file.h"

namespace kxstress {

InputFile read_input_file(const std::string& path, size_t cap) {
  InputFile in;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    in.missing = errno == ENOENT;
    in.error = std::strerror(errno);
    return in;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    in.error = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    in.error = "is a directory";
  } else if (!S_ISREG(st.st_mode)) {
    in.error = "is not a regular file";
  } else if (uint64_t(st.st_size) > cap) {
    in.error = fmt::format("is {} bytes, more than the {} bytes allowed", uint64_t(st.st_size), cap);
  } else {
    in.others_may_write = st.st_uid != geteuid() || (st.st_mode & 022) != 0;
    // The size may grow while read: never more than cap + 1 bytes.
    in.text.resize(cap + 1);
    size_t got = 0;
    while (got < in.text.size()) {
      const ssize_t n = read(fd, in.text.data() + got, in.text.size() - got);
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
  }
  close(fd);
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
