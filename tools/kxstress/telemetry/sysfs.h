// Reading /proc and /sys under a root directory: "/" on a real machine, a
// fixture tree in tests (KXSTRESS_SYSFS_ROOT). Every read says why it failed,
// so that a source can report "unavailable: <reason>". Anyone who sets the
// environment chooses the tree, so only regular files are read, opened
// without blocking (a FIFO never hangs a sample) and up to a cap each.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kxstress::telemetry {

// Refused: not a regular file, or larger than its cap.
enum class Access { Ok, Missing, Permission, Refused, Other };

// The most a file is read: a sysfs attribute is a value or a line (a page at
// most); procfs files grow with the machine (/proc/interrupts at 4096 CPUs
// is several MiB).
constexpr size_t kAttributeCap = size_t(64) << 10;
constexpr size_t kProcCap = size_t(64) << 20;

struct Text {
  Access access = Access::Missing;
  std::string text;
  std::string refused; // Refused: the path and why ("... is not a regular file")
  bool ok() const { return access == Access::Ok; }
};

class Root;

// A file read again every sample. On a real root it stays open and is read
// from offset 0 each time (sysfs and procfs regenerate it), which saves the
// open, the close and the path lookup; on a fixture root it is reopened by
// path, since fixture tests replace files by renaming.
class File {
public:
  File() = default;
  File(const Root& root, const std::string& rel);
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  const std::string& path() const { return path_; }
  void close(); // the next read opens the path again
  // The text of the last successful Root::read_into, kept to save copying.
  const std::string& text() const { return buf_; }
  // After a read that returned Access::Refused: the path and why.
  const std::string& refused() const { return refused_; }

private:
  friend class Root;
  std::string path_;
  int fd_ = -1;
  bool keep_ = false;
  bool attribute_ = false; // a sysfs attribute: delivered whole by its first read
  std::string buf_;        // reused by every read: no allocation once it has grown
  std::string refused_;
};

// What stands in for pread(2) on every read: tests give one that returns
// short reads or fails as procfs and sysfs do. Returns bytes read, 0 at the
// end, or -1 with errno set.
using ReadHook = std::function<long(const std::string& path, int fd, char* buf, size_t n, long long offset)>;

class Root {
public:
  explicit Root(std::string dir = "/");
  // keep_open: whether File keeps descriptors (by default only on "/"; the
  // benchmark sets it on a fixture tree to measure a real machine's calls).
  Root(std::string dir, bool keep_open);
  // The fixture root from KXSTRESS_SYSFS_ROOT, else "/".
  static Root from_environment();

  bool is_fixture() const { return dir_ != "/"; }
  bool keeps_open() const { return keep_open_; }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& rel) const; // rel like "proc/interrupts"

  // Every read goes on until a read returns 0: procfs hands out large files
  // in pieces, and a short read is not the end. Only a sysfs attribute
  // (under sys/) ends at a short read: sysfs fills it whole on the first
  // read, so the call that would return 0 is saved. A read that passes the
  // file's cap (kAttributeCap under sys/, else kProcCap) is refused.
  Text read(const std::string& rel) const;
  std::optional<uint64_t> read_u64(const std::string& rel) const;
  std::optional<int64_t> read_i64(const std::string& rel) const;
  Text read(File& f) const;
  // Reads into f.text() without copying it out (large procfs files).
  Access read_into(File& f) const;
  std::optional<uint64_t> read_u64(File& f) const;
  std::optional<int64_t> read_i64(File& f) const;
  bool exists(const std::string& rel) const;
  // Names in a directory that start with prefix, in natural order (cpu2 before cpu10).
  std::vector<std::string> list(const std::string& rel, const std::string& prefix = "") const;
  // The last part of a symbolic link's target ("device" -> "0000:00:18.3"), or "".
  std::string link_name(const std::string& rel) const;
  // The processor runs under a hypervisor (the "hypervisor" flag in /proc/cpuinfo).
  bool virtual_machine() const;

  // Applies to this root and the copies made from it afterwards.
  void set_read_hook(ReadHook hook);

private:
  Access read_fd(const std::string& path, int fd, std::string& out, bool attribute, std::string& refused) const;
  std::string dir_;
  bool keep_open_ = false;
  std::shared_ptr<const ReadHook> hook_;
};

std::optional<uint64_t> parse_u64(const std::string& text);
std::optional<int64_t> parse_i64(const std::string& text);

// A kernel CPU list ("0-3,8,10-11") as CPU numbers; nothing when malformed.
std::optional<std::vector<unsigned>> parse_cpu_list(const std::string& text);

// "not present", or "not present (virtual machine)" when that is the likely cause.
std::string absent_reason(const Root& root, const std::string& what);

// The reason for a failed read, in the same words; a refused file by its path and why.
std::string access_reason(const Root& root, const Text& t, const std::string& what);

// Trailing digits of a name: "cpu12" -> 12, "hwmon3" -> 3.
std::optional<unsigned> trailing_number(const std::string& name);

} // namespace kxstress::telemetry
