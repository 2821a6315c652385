#include "sysfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kxstress::telemetry {

Root::Root(std::string dir) : dir_(dir.empty() ? std::string(1, '/') : std::move(dir)) {
  if (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

Root Root::from_environment() {
  const char* env = std::getenv("KXSTRESS_SYSFS_ROOT");
  return Root(env != nullptr && *env != '\0' ? env : "/");
}

std::string Root::path(const std::string& rel) const {
  std::string p = dir_;
  if (p.back() != '/') p.push_back('/');
  return p.append(rel);
}

Text Root::read(const std::string& rel) const {
  Text t;
  errno = 0;
  std::ifstream in(path(rel), std::ios::binary);
  if (!in) {
    t.access = errno == ENOENT || errno == ENOTDIR ? Access::Missing
               : errno == EACCES || errno == EPERM ? Access::Permission
                                                   : Access::Other;
    return t;
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) { // e.g. EIO from a sysfs attribute the driver refuses
    t.access = errno == EACCES || errno == EPERM ? Access::Permission : Access::Other;
    return t;
  }
  t.access = Access::Ok;
  t.text = s.str();
  return t;
}

std::optional<uint64_t> Root::read_u64(const std::string& rel) const {
  const Text t = read(rel);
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

std::optional<int64_t> Root::read_i64(const std::string& rel) const {
  const Text t = read(rel);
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
