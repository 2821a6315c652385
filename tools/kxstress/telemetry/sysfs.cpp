#include "telemetry/sysfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#ifndef _WIN32
#  include <fcntl.h>
#  include <unistd.h>
#endif

namespace kxstress::telemetry {

struct Root::Open {
  std::map<std::string, int> fds;
  ~Open() {
#ifndef _WIN32
    for (const auto& [path, fd] : fds) ::close(fd);
#endif
  }
};

Root::Root(std::string dir, bool keep_open)
    : dir_(dir.empty() ? std::string(1, '/') : std::move(dir)), keep_open_(keep_open), open_(std::make_shared<Open>()) {
  if (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

Root::Root(std::string dir) : Root(dir, dir.empty() || dir == "/") {}

Root Root::from_environment() {
  const char* env = std::getenv("KXSTRESS_SYSFS_ROOT");
  return Root(env != nullptr && *env != '\0' ? env : "/");
}

std::string Root::path(const std::string& rel) const {
  std::string p = dir_;
  if (p.back() != '/') p.push_back('/');
  return p.append(rel);
}

// Plain open/read/close: the sampler reads hundreds of small files a second,
// and a stream costs several times the system calls.
Text Root::read(const std::string& rel, Keep keep) const {
  Text t;
  const std::string p = path(rel);
#ifdef _WIN32
  (void)keep;
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) {
    t.access = errno == ENOENT ? Access::Missing : errno == EACCES ? Access::Permission : Access::Other;
    return t;
  }
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) t.text.append(buf, n);
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  t.access = bad ? Access::Other : Access::Ok;
#else
  const bool kept = keep == Keep::Open && keep_open_;
  const auto cached = kept ? open_->fds.find(p) : open_->fds.end();
  const int fd = cached != open_->fds.end() ? cached->second : ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    t.access = errno == ENOENT || errno == ENOTDIR ? Access::Missing
               : errno == EACCES || errno == EPERM ? Access::Permission
                                                   : Access::Other;
    return t;
  }
  char buf[4096];
  ssize_t n;
  // A short read is the end: sysfs attributes come whole in one page, and
  // procfs fills every read it can. That saves a second call per file.
  for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) {
    t.text.append(buf, size_t(n));
    if (size_t(n) < sizeof buf) {
      n = 0;
      break;
    }
  }
  // A sysfs attribute the driver refuses fails at read (EACCES, EIO), not at open.
  const int e = errno;
  if (n == 0 && kept)
    open_->fds.emplace(p, fd);
  else if (cached != open_->fds.end())
    open_->fds.erase(cached), ::close(fd);
  else
    ::close(fd);
  t.access = n == 0 ? Access::Ok : e == EACCES || e == EPERM ? Access::Permission : Access::Other;
  if (n != 0) t.text.clear();
#endif
  return t;
}

std::optional<uint64_t> Root::read_u64(const std::string& rel, Keep keep) const {
  const Text t = read(rel, keep);
  if (!t.ok()) return std::nullopt;
  const char* p = t.text.c_str();
  while (*p == ' ') ++p;
  if (*p < '0' || *p > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(p, &end, 10);
  if (errno != 0 || (*end != '\0' && *end != '\n' && *end != ' ')) return std::nullopt;
  return uint64_t(v);
}

std::optional<int64_t> Root::read_i64(const std::string& rel, Keep keep) const {
  const Text t = read(rel, keep);
  if (!t.ok()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(t.text.c_str(), &end, 10);
  if (errno != 0 || end == t.text.c_str() || (*end != '\0' && *end != '\n')) return std::nullopt;
  return int64_t(v);
}

bool Root::exists(const std::string& rel) const {
  std::error_code ec;
  return std::filesystem::exists(path(rel), ec);
}

std::vector<std::string> Root::list(const std::string& rel, const std::string& prefix) const {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path(rel), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const auto na = trailing_number(a), nb = trailing_number(b);
    const std::string sa = a.substr(0, a.find_last_not_of("0123456789") + 1);
    const std::string sb = b.substr(0, b.find_last_not_of("0123456789") + 1);
    if (sa != sb || !na || !nb) return a < b;
    return *na < *nb;
  });
  return names;
}

bool Root::virtual_machine() const {
  const Text t = read("proc/cpuinfo");
  if (!t.ok()) return false;
  std::istringstream lines(t.text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("flags", 0) == 0) return (line + " ").find(" hypervisor ") != std::string::npos;
  return false;
}

std::string absent_reason(const Root& root, const std::string& what) {
  return what + " not present" + (root.virtual_machine() ? " (virtual machine)" : "");
}

std::string access_reason(const Root& root, Access a, const std::string& what) {
  switch (a) {
  case Access::Permission:
    return "permission: " + what + " needs root";
  case Access::Missing:
    return absent_reason(root, what);
  default:
    return what + " cannot be read";
  }
}

std::optional<unsigned> trailing_number(const std::string& name) {
  const size_t digits = name.find_last_not_of("0123456789") + 1;
  if (digits == name.size() || name.size() - digits > 9) return std::nullopt;
  return unsigned(std::stoul(name.substr(digits)));
}

} // namespace kxstress::telemetry
