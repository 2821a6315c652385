// What the memory check may take, read from fixture trees shaped after real
// hosts: systemd's MemoryMax on a service (cgroup v2), memory.high on a
// parent slice, a Slurm job's v1 memory cgroup on a hybrid host, "max" all
// the way up, a limit above MemAvailable, and a container that mounted its
// own subtree. The expected figures are the fixtures' numbers: the tightest
// limit less its usage, MemAvailable when smaller, less the larger of 1 GiB
// and 5% of MemTotal.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/memory_budget.h"

using namespace kxstress;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20, kGiB = uint64_t{1} << 30;

struct RoomCase {
  const char* tree;
  uint64_t total, available;
  std::optional<uint64_t> room; // the tightest cgroup's limit less its usage
  uint64_t limit;
  const char* cgroup; // its directory, below the tree
  uint64_t usable;
};

#ifndef _WIN32 // Windows reads GlobalMemoryStatusEx and the job object, not a tree
std::string fixture(const std::string& name) { return std::string(KXSTRESS_MEMORY_FIXTURES) + "/" + name; }

class MemoryRoomTrees : public testing::TestWithParam<RoomCase> {};

TEST_P(MemoryRoomTrees, TheTightestLimitLessItsUsageAndTheReserve) {
  const RoomCase& c = GetParam();
  const MemoryRoom r = read_memory_room(fixture(c.tree));
  EXPECT_EQ(r.total, c.total);
  EXPECT_EQ(r.available, c.available);
  EXPECT_EQ(r.cgroup_room, c.room);
  if (c.room) {
    EXPECT_EQ(r.cgroup_limit, c.limit);
    EXPECT_EQ(r.cgroup, fixture(c.tree) + c.cgroup);
  }
  EXPECT_EQ(memory_usable(r), c.usable);
}

INSTANTIATE_TEST_SUITE_P(Hosts, MemoryRoomTrees,
                         testing::Values(
                             // MemoryMax=2G, 100 MiB used; reserve 5% of 32 GiB.
                             RoomCase{"v2-memory-max", 32 * kGiB, 20 * kGiB, 2 * kGiB - 100 * kMiB, 2 * kGiB,
                                      "/sys/fs/cgroup/system.slice/kx.service", 2 * kGiB - 100 * kMiB - 32 * kGiB / 20},
                             // The parent slice's memory.high (3 GiB, 2.5 used) is tighter than the
                             // scope's memory.max (8 GiB, 1 used); 512 MiB is less than the 1 GiB reserve.
                             RoomCase{"v2-memory-high-above", 16 * kGiB, 12 * kGiB, 512 * kMiB, 3 * kGiB,
                                      "/sys/fs/cgroup/user.slice/user-1000.slice", 0},
                             // The job's 8 GiB (2 used); the step and the levels above have v1's "no limit".
                             RoomCase{"v1-slurm-job", 64 * kGiB, 40 * kGiB, 6 * kGiB, 8 * kGiB,
                                      "/sys/fs/cgroup/memory/slurm/uid_1000/job_42", 6 * kGiB - 64 * kGiB / 20},
                             RoomCase{"v2-no-limit", 8 * kGiB, 6 * kGiB, std::nullopt, 0, "", 5 * kGiB},
                             // A 64 GiB limit, 1 GiB used, on a host with 4 GiB available.
                             RoomCase{"v2-available-smaller", 32 * kGiB, 4 * kGiB, 63 * kGiB, 64 * kGiB,
                                      "/sys/fs/cgroup/machine.slice/vm.scope", 4 * kGiB - 32 * kGiB / 20},
                             // The container's own cgroup is the mount's root: 1 GiB, 256 MiB used.
                             RoomCase{"v2-container", 32 * kGiB, 20 * kGiB, 768 * kMiB, kGiB, "/sys/fs/cgroup", 0}),
                         [](const testing::TestParamInfo<RoomCase>& i) {
                           std::string name = i.param.tree;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

TEST(MemoryRoom, PressureFromProcPressureMemory) {
  const MemoryRoom r = read_memory_room(fixture("v2-memory-max"));
  ASSERT_TRUE(r.pressure);
  EXPECT_DOUBLE_EQ(r.pressure->some_avg10, 23.5);
  EXPECT_EQ(r.pressure->some_total_us, 123456789u);
  EXPECT_FALSE(read_memory_room(fixture("v2-no-limit")).pressure); // no PSI: unknown, not calm
}

TEST(MemoryRoom, AMissingTreeIsUnknownNotZeroRoom) {
  const MemoryRoom r = read_memory_room(fixture("no-such-tree"));
  EXPECT_EQ(r.available, 0u);
  EXPECT_FALSE(r.cgroup_room);
  EXPECT_EQ(memory_free(r), 0u);
  EXPECT_EQ(memory_reserve(r), kGiB);
}

#endif

TEST(MemoryRoom, LimitFiles) {
  EXPECT_EQ(parse_memory_limit("max\n"), std::nullopt);
  EXPECT_EQ(parse_memory_limit("2147483648\n"), 2 * kGiB);
  EXPECT_EQ(parse_memory_limit("9223372036854771712\n"), std::nullopt); // v1's "no limit"
  EXPECT_EQ(parse_memory_limit(""), std::nullopt);
  EXPECT_EQ(parse_memory_limit("12abc"), std::nullopt);
  EXPECT_EQ(parse_memory_count("0\n"), 0u);
}

TEST(MemoryRoom, PressureLines) {
  EXPECT_FALSE(parse_memory_pressure("full avg10=50.00 avg60=0.00 avg300=0.00 total=9\n")); // "some" only
  EXPECT_FALSE(parse_memory_pressure("some avg10=abc avg60=0.00 avg300=0.00 total=9\n"));
  const auto p = parse_memory_pressure("some avg10=0.25 avg60=0.00 avg300=0.00 total=42");
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->some_avg10, 0.25);
  EXPECT_EQ(p->some_total_us, 42u);
}

TEST(MemoryRoom, ProcSelfCgroupAndMountinfo) {
  const CgroupPaths p = parse_proc_cgroup("5:cpu,memory:/a/b\n0::/c d\n2:name=systemd:/x\n");
  EXPECT_EQ(p.v1_memory, "/a/b");
  EXPECT_EQ(p.v2, "/c d");
  // A mount point with a space, escaped as mountinfo writes it.
  const CgroupMounts m =
      parse_mountinfo("30 23 0:26 / /sys/fs/my\\040cgroup rw shared:4 - cgroup2 cgroup2 rw\n"
                      "40 36 0:36 /sub /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory,noprefix\n");
  EXPECT_EQ(m.v2, "/sys/fs/my cgroup");
  EXPECT_EQ(m.v1_memory, "/sys/fs/cgroup/memory");
  EXPECT_EQ(m.v1_memory_root, "/sub");
}

} // namespace
