// The memory room on Linux: procfs, and the cgroup files of this process's
// cgroups in both hierarchies (a hybrid host has v1's memory controller and
// a v2 tree side by side), from its own cgroup up to the mount's root.
#include <algorithm>
#include <string_view>

#include "platform/input_file.h"
#include "platform/memory_budget.h"

namespace kxstress {
namespace {

// procfs files report size 0 and come in short reads: read_input_file reads
// to the end, up to the cap.
constexpr size_t kSmallFile = 64 * 1024, kMountinfo = 4 * 1024 * 1024;

std::string read_text(const std::string& path, size_t cap = kSmallFile) {
  InputFile in = read_input_file(path, cap);
  return in.error.empty() ? std::move(in.text) : std::string();
}

// `root` + `path` with one slash between.
std::string under(const std::string& root, const std::string& path) {
  if (root.empty() || root == "/") return path;
  return (root.back() == '/' ? root.substr(0, root.size() - 1) : root) + path;
}

// The directory of cgroup `path` in a hierarchy mounted at `mount` whose
// mount shows cgroup `mount_root` (a container's subtree): the path below it.
std::string cgroup_dir(const std::string& mount, const std::string& mount_root, const std::string& path) {
  std::string_view rel = path;
  if (mount_root != "/") {
    const bool below = rel.substr(0, mount_root.size()) == mount_root &&
                       (rel.size() == mount_root.size() || rel[mount_root.size()] == '/');
    // Else a namespaced cgroup, shown as "/": the mount is the cgroup.
    rel = below ? rel.substr(mount_root.size()) : std::string_view();
  }
  if (rel == "/") rel = {};
  std::string dir = mount;
  dir.append(rel);
  return dir;
}

// Each directory from `dir` up to `top`, both included.
template <class F> void up_to(std::string dir, const std::string& top, F f) {
  for (;;) {
    f(dir);
    if (dir.size() <= top.size()) break;
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash < top.size()) break;
    dir.resize(slash);
  }
}

void consider(MemoryRoom& r, const std::string& dir, std::optional<uint64_t> limit, std::optional<uint64_t> usage) {
  if (!limit) return;
  const uint64_t used = usage.value_or(0);
  const uint64_t room = used >= *limit ? 0 : *limit - used;
  if (!r.cgroup_room || room < *r.cgroup_room) r.cgroup_room = room, r.cgroup_limit = *limit, r.cgroup = dir;
}

std::optional<uint64_t> smaller(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

} // namespace

MemoryRoom read_memory_room(const std::string& root) {
  MemoryRoom r;
  const Meminfo mi = parse_meminfo(read_text(under(root, "/proc/meminfo")));
  r.total = mi.total;
  r.available = mi.available;
  r.pressure = parse_memory_pressure(read_text(under(root, "/proc/pressure/memory")));

  const CgroupPaths paths = parse_proc_cgroup(read_text(under(root, "/proc/self/cgroup")));
  CgroupMounts mounts = parse_mountinfo(read_text(under(root, "/proc/self/mountinfo"), kMountinfo));
  // Without mountinfo: the usual places of a unified and of a v1 host.
  if (mounts.v2.empty() && mounts.v1_memory.empty()) mounts.v2 = mounts.v1_memory = "/sys/fs/cgroup";
  if (!paths.v1_memory.empty() && mounts.v1_memory == mounts.v2) mounts.v1_memory += "/memory";
  if (!paths.v2.empty() && !mounts.v2.empty()) {
    const std::string top = under(root, mounts.v2);
    up_to(under(root, cgroup_dir(mounts.v2, mounts.v2_root, paths.v2)), top, [&](const std::string& dir) {
      const auto max = parse_memory_limit(read_text(dir + "/memory.max"));
      const auto high = parse_memory_limit(read_text(dir + "/memory.high"));
      consider(r, dir, smaller(max, high), parse_memory_count(read_text(dir + "/memory.current")));
    });
  }
  if (!paths.v1_memory.empty() && !mounts.v1_memory.empty()) {
    const std::string top = under(root, mounts.v1_memory);
    up_to(under(root, cgroup_dir(mounts.v1_memory, mounts.v1_memory_root, paths.v1_memory)), top,
          [&](const std::string& dir) {
            consider(r, dir, parse_memory_limit(read_text(dir + "/memory.limit_in_bytes")),
                     parse_memory_count(read_text(dir + "/memory.usage_in_bytes")));
          });
  }
  return r;
}

} // namespace kxstress
