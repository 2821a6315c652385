/*
 * Reads and writes this process's oom_score_adj through procfs on Linux; elsewhere both functions
 * return none and leave `error` alone. Setting it reads the current value, writes the new one and
 * reads again, so the caller gets what the kernel holds and not what was asked for.
 */
#include "platform/oom_score.h"

#ifdef __linux__
#  include <fcntl.h>
#  include <unistd.h>

#  include <cerrno>
#  include <charconv>
#  include <cstring>
#  include <string_view>
#endif

namespace kxstress {

#ifdef __linux__
namespace {
constexpr const char* kFile = "/proc/self/oom_score_adj";
}

std::optional<int> oom_score_adj() {
  const int fd = open(kFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[32];
  ssize_t n;
  do n = read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, size_t(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int v = 0;
  // Accepts a minus sign, so "-500" parses; anything left after the digits gives none.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<int> set_oom_score_adj(int value, bool only_raise, std::string& error) {
  const std::optional<int> now = oom_score_adj();
  // An unreadable current value does not stop the write. With 800 in effect and 500 asked for, 800
  // is returned and nothing is written.
  if (only_raise && now && *now >= value) return now;
  const int fd = open(kFile, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot open ") + kFile + ": " + std::strerror(errno);
    return now;
  }
  const std::string text = std::to_string(value) + "\n";
  ssize_t n;
  do n = write(fd, text.data(), text.size());
  while (n < 0 && errno == EINTR);
  // Saved before close(), which may change errno.
  const int e = errno;
  close(fd);
  if (n != ssize_t(text.size()))
    error = std::string("cannot set ") + kFile + " to " + std::to_string(value) + ": " +
            (n < 0 ? std::strerror(e) : "short write");
  return oom_score_adj();
}
#else
// Windows has no OOM killer that ranks processes: nothing to set.
std::optional<int> oom_score_adj() { return std::nullopt; }
std::optional<int> set_oom_score_adj(int, bool, std::string&) { return std::nullopt; }
#endif

} // namespace kxstress
