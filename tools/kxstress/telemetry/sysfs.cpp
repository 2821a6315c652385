/*
 * Reads kernel text files and directories below a configurable root and turns them into numbers,
 * lists and reasons for failure. File contents go through read_into, which opens a File on demand,
 * has read_fd fill its buffer, and closes it again unless it is to be kept and the read succeeded.
 * A File carries that buffer from one read to the next, so two threads must not read the same one
 * at once. A failed read or parse gives an empty optional, which callers can tell from a real
 * zero.
 */
#include "telemetry/sysfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#ifndef _WIN32
#  include <unistd.h>

#  include "platform/input_file.h"
#endif

namespace kxstress::telemetry {

Root::Root(std::string dir, bool keep_open)
    : dir_(dir.empty() ? std::string(1, '/') : std::move(dir)), keep_open_(keep_open) {
  // One trailing slash goes, except from "/" itself; path() puts it back, so "/tmp/x/" and
  // "proc/stat" give "/tmp/x/proc/stat".
  if (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

// Descriptors stay open only under the real root. Under another tree each read opens the path anew
// and so sees a file that was replaced.
Root::Root(std::string dir) : Root(dir, dir.empty() || dir == "/") {}

Root Root::from_environment() {
  // Set but empty counts as unset.
  const char* env = std::getenv("KXSTRESS_SYSFS_ROOT");
  return Root(env != nullptr && *env != '\0' ? env : "/");
}

void Root::set_read_hook(ReadHook hook) { hook_ = std::make_shared<const ReadHook>(std::move(hook)); }

std::string Root::path(const std::string& rel) const {
  std::string p = dir_;
  if (p.back() != '/') p.push_back('/');
  return p.append(rel);
}

// The kind is judged by the relative path, because the root in front of it can be any directory.
// It selects the size cap and how read_fd recognises the end.
File::File(const Root& root, const std::string& rel)
    : path_(root.path(rel)), keep_(root.keeps_open()), attribute_(rel.rfind("sys/", 0) == 0) {}

File::~File() { close(); }

File::File(File&& o) noexcept
    : path_(std::move(o.path_)), fd_(o.fd_), keep_(o.keep_), attribute_(o.attribute_), buf_(std::move(o.buf_)),
      refused_(std::move(o.refused_)) {
  // Without this both objects would close the same number, which by then may belong to another
  // file.
  o.fd_ = -1;
}

File& File::operator=(File&& o) noexcept {
  // On self-assignment close() would throw away the descriptor about to be kept.
  if (this != &o) {
    close();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    keep_ = o.keep_;
    attribute_ = o.attribute_;
    buf_ = std::move(o.buf_);
    refused_ = std::move(o.refused_);
    o.fd_ = -1;
  }
  return *this;
}

void File::close() {
#ifndef _WIN32
  if (fd_ >= 0) ::close(fd_);
#endif
  fd_ = -1;
}

namespace {

Access access_of(int e) {
  // ENOTDIR means a parent in the path is a plain file, so the file asked for does not exist
  // either.
  return e == ENOENT || e == ENOTDIR ? Access::Missing : e == EACCES || e == EPERM ? Access::Permission : Access::Other;
}

size_t cap_of(bool attribute) { return attribute ? kAttributeCap : kProcCap; }

std::string too_large(const std::string& path, size_t cap) {
  return path + " is more than the " + std::to_string(cap) + " bytes allowed";
}

} // namespace

#ifdef _WIN32
Access Root::read_fd(const std::string& p, int, std::string& out, bool attribute, std::string& refused) const {
  out.clear();
  std::error_code ec;
  // A path that does not exist passes this test, so that fopen's errno supplies the reason.
  if (const auto st = std::filesystem::status(p, ec);
      !ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)) {
    refused = p + " is not a regular file";
    return Access::Refused;
  }
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return access_of(errno);
  const size_t cap = cap_of(attribute);
  char buf[4096];
  // May overshoot the cap by up to one buffer, which is enough to show that the file is too large.
  for (size_t n; out.size() <= cap && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad || out.size() > cap) out.clear();
  if (!bad && out.size() > cap) {
    refused = too_large(p, cap);
    return Access::Refused;
  }
  return bad ? Access::Other : Access::Ok;
}
#else
// Reads into `out` from offset 0 until a read returns 0. The buffer keeps the
// size of the previous read and some room, so a large procfs file takes few
// calls and a small attribute two (its text, then the 0 at the end). More
// than the cap is refused: /proc/interrupts replaced by a file without end.
Access Root::read_fd(const std::string& p, int fd, std::string& out, bool attribute, std::string& refused) const {
  const size_t cap = cap_of(attribute);
  size_t len = 0;
  // After a text of 1000 bytes this asks for 1000 + 250 + 64 = 1314; the first read asks for 64.
  const size_t want = std::max<size_t>(64, out.size() + out.size() / 4 + 64);
  if (out.capacity() < want) out.reserve(want);
  // Within the capacity: no allocation. Growing the string zeroes what it
  // adds, so it grows by a page past the last text, not to the whole
  // capacity (megabytes for /proc/interrupts on a server).
  out.resize(std::min(out.capacity(), out.size() + 4096));
  for (;;) {
    if (len > cap) {
      out.clear();
      refused = too_large(p, cap);
      return Access::Refused;
    }
    // A full buffer first takes up its spare capacity, then doubles. It stops at cap + 1: a file
    // of exactly the cap still fits, and one byte more trips the check above.
    if (len == out.size()) out.resize(std::min(out.size() < out.capacity() ? out.capacity() : out.size() * 2, cap + 1));
    // pread takes its own offset, so a descriptor kept open is read again from the start without
    // seeking.
    const long n = hook_ ? (*hook_)(p, fd, out.data() + len, out.size() - len, (long long)len)
                         : long(::pread(fd, out.data() + len, out.size() - len, off_t(len)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      out.clear();
      // A sysfs attribute the driver refuses fails at read (EACCES, EIO), not at open.
      return e == EACCES || e == EPERM ? Access::Permission : Access::Other;
    }
    if (n == 0) break;
    len += size_t(n);
    // A sysfs attribute is at most a page of text delivered whole, so a short read ends it and
    // saves the call that would return 0. Other files may return short pieces midway and are read
    // until that 0.
    if (attribute && len < out.size() && len < 4096) break;
  }
  // Cuts off what a longer previous text left behind; the size kept here is also the estimate for
  // the next read.
  out.resize(len);
  return Access::Ok;
}
#endif

Access Root::read_into(File& f) const {
  f.refused_.clear();
#ifdef _WIN32
  return read_fd(f.path_, -1, f.buf_, f.attribute_, f.refused_);
#else
  if (f.fd_ < 0) {
    // Without blocking (a FIFO has no writer) and only a regular file.
    const OpenedInput o = open_input(f.path_, cap_of(f.attribute_));
    if (o.fd < 0) {
      f.buf_.clear();
      if (o.refused.empty()) return access_of(o.error);
      f.refused_ = f.path_ + " " + o.refused;
      return Access::Refused;
    }
    f.fd_ = o.fd;
  }
  const Access a = read_fd(f.path_, f.fd_, f.buf_, f.attribute_, f.refused_);
  // A failed read may be a removed device: open the path again next time.
  if (!f.keep_ || a != Access::Ok) f.close();
  return a;
#endif
}

Text Root::read(File& f) const {
  Text t;
  t.access = read_into(f);
  // Copied, not moved: the File needs its buffer for the next read.
  if (t.ok()) t.text = f.buf_;
  t.refused = f.refused_;
  return t;
}

Text Root::read(const std::string& rel) const {
  File f(*this, rel);
  f.keep_ = false;
  return read(f);
}

std::optional<uint64_t> parse_u64(const std::string& text) {
  const char* p = text.c_str();
  while (*p == ' ') ++p;
  // strtoull accepts a minus sign and wraps, so "-1" would become 18446744073709551615; requiring
  // a digit here prevents that.
  if (*p < '0' || *p > '9') return std::nullopt;
  char* end = nullptr;
  // Cleared first, since strtoull sets errno on overflow but leaves it alone on success.
  errno = 0;
  const unsigned long long v = std::strtoull(p, &end, 10);
  if (errno != 0 || (*end != '\0' && *end != '\n' && *end != ' ')) return std::nullopt;
  return uint64_t(v);
}

std::optional<int64_t> parse_i64(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // Stricter at the end than parse_u64: "42 kB" gives nothing here but 42 there. "-5000\n" gives
  // -5000.
  if (errno != 0 || end == text.c_str() || (*end != '\0' && *end != '\n')) return std::nullopt;
  return int64_t(v);
}

std::optional<uint64_t> Root::read_u64(const std::string& rel) const {
  const Text t = read(rel);
  return t.ok() ? parse_u64(t.text) : std::nullopt;
}

std::optional<int64_t> Root::read_i64(const std::string& rel) const {
  const Text t = read(rel);
  return t.ok() ? parse_i64(t.text) : std::nullopt;
}

std::optional<uint64_t> Root::read_u64(File& f) const {
  return read_into(f) == Access::Ok ? parse_u64(f.text()) : std::nullopt;
}

std::optional<int64_t> Root::read_i64(File& f) const {
  return read_into(f) == Access::Ok ? parse_i64(f.text()) : std::nullopt;
}

std::string Root::link_name(const std::string& rel) const {
  std::error_code ec;
  // Only the link's own target is read, not followed further; its last component is the name.
  // Anything that is not a link gives "".
  const std::filesystem::path target = std::filesystem::read_symlink(path(rel), ec);
  return ec ? std::string() : target.filename().string();
}

// "0-3,8\n" gives 0, 1, 2, 3, 8, in the order written and with duplicates kept. Empty text is a
// valid empty list, while "3-1" or a stray letter fails the whole list.
std::optional<std::vector<unsigned>> parse_cpu_list(const std::string& text) {
  std::vector<unsigned> out;
  const char* p = text.c_str();
  while (*p != '\0' && *p != '\n') {
    char* end = nullptr;
    const unsigned long a = std::strtoul(p, &end, 10);
    if (end == p) return std::nullopt;
    unsigned long b = a;
    p = end;
    if (*p == '-') {
      b = std::strtoul(++p, &end, 10);
      // The width limit keeps a damaged range from filling memory: one range yields at most 65536
      // entries.
      if (end == p || b < a || b - a > 65535) return std::nullopt;
      p = end;
    }
    for (unsigned long c = a; c <= b; ++c) out.push_back(unsigned(c));
    if (*p == ',')
      ++p;
    else if (*p != '\0' && *p != '\n')
      return std::nullopt;
  }
  return out;
}

bool Root::exists(const std::string& rel) const {
  std::error_code ec;
  return std::filesystem::exists(path(rel), ec);
}

std::vector<std::string> Root::list(const std::string& rel, const std::string& prefix) const {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing directory gives an empty list, the same as no match; an error midway keeps the names
  // found so far.
  for (std::filesystem::directory_iterator it(path(rel), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  // Names alike up to their final number sort by that number, so hwmon2 comes before hwmon10. The
  // rest, and numbers trailing_number refuses, sort as text.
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

std::string access_reason(const Root& root, const Text& t, const std::string& what) {
  switch (t.access) {
  case Access::Refused:
    return what + " refused: " + t.refused;
  case Access::Permission:
    return "permission: " + what + " needs root";
  case Access::Missing:
    return absent_reason(root, what);
  default:
    return what + " cannot be read";
  }
}

std::optional<unsigned> trailing_number(const std::string& name) {
  // For a name of digits alone, npos + 1 wraps to 0 and the whole name is the number. Ten digits
  // or more are refused, so the value fits an unsigned and stoul cannot throw.
  const size_t digits = name.find_last_not_of("0123456789") + 1;
  if (digits == name.size() || name.size() - digits > 9) return std::nullopt;
  return unsigned(std::stoul(name.substr(digits)));
}

} // namespace kxstress::telemetry
