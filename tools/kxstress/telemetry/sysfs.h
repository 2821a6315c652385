// Reading /proc and /sys under a root directory: "/" on a real machine, a
// fixture tree in tests (KXSTRESS_SYSFS_ROOT). Every read says why it failed,
// so that a source can report "unavailable: <reason>".
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kxstress::telemetry {

enum class Access { Ok, Missing, Permission, Other };

struct Text {
  Access access = Access::Missing;
  std::string text;
  bool ok() const { return access == Access::Ok; }
};

// Files read again every sample stay open and are read from offset 0 each
// time (sysfs and procfs regenerate them), which saves the open and close.
enum class Keep { Closed, Open };

class Root {
public:
  explicit Root(std::string dir = "/");
  // keep_open: whether Keep::Open keeps descriptors (by default only on "/";
  // the benchmark sets it on a fixture tree to measure a real machine's calls).
  Root(std::string dir, bool keep_open);
  // The fixture root from KXSTRESS_SYSFS_ROOT, else "/".
  static Root from_environment();

  bool is_fixture() const { return dir_ != "/"; }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& rel) const; // rel like "proc/interrupts"

  // Keep::Open applies on a real root only: fixture tests replace files by renaming.
  Text read(const std::string& rel, Keep keep = Keep::Closed) const;
  std::optional<uint64_t> read_u64(const std::string& rel, Keep keep = Keep::Closed) const;
  std::optional<int64_t> read_i64(const std::string& rel, Keep keep = Keep::Closed) const;
  bool exists(const std::string& rel) const;
  // Names in a directory that start with prefix, in natural order (cpu2 before cpu10).
  std::vector<std::string> list(const std::string& rel, const std::string& prefix = "") const;
  // The processor runs under a hypervisor (the "hypervisor" flag in /proc/cpuinfo).
  bool virtual_machine() const;

private:
  struct Open; // descriptors kept open, shared by copies of this root
  std::string dir_;
  bool keep_open_ = false;
  std::shared_ptr<Open> open_;
};

// "not present", or "not present (virtual machine)" when that is the likely cause.
std::string absent_reason(const Root& root, const std::string& what);

// The reason for a failed read, in the same words.
std::string access_reason(const Root& root, Access a, const std::string& what);

// Trailing digits of a name: "cpu12" -> 12, "hwmon3" -> 3.
std::optional<unsigned> trailing_number(const std::string& name);

} // namespace kxstress::telemetry
