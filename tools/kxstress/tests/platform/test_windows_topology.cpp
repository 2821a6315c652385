// The CPU numbering across processor groups, from records laid out as
// GetLogicalProcessorInformationEx(RelationAll) returns them for machines
// Wine cannot be: two groups of 64, a group with inactive processors, a
// package across groups, a record cut short.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/windows_topology.h"

namespace kxstress {
namespace {

// Only the Relationship and Size fields come before the union, 8 bytes; sizeof the struct would
// add the whole union and overstate a record's length.
constexpr size_t kHead = offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor);

// A record: its header, then the body; Size covers both.
void append(std::vector<char>& out, LOGICAL_PROCESSOR_RELATIONSHIP rel, const std::vector<char>& body) {
  SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX head{};
  head.Relationship = rel;
  // Size leads a reader to the next record, so it counts the header too: on 64-bit, two groups
  // make a body of 24 + 2 * 48 = 120 bytes and a Size of 128.
  head.Size = DWORD(kHead + body.size());
  const char* h = reinterpret_cast<const char*>(&head);
  out.insert(out.end(), h, h + kHead);
  out.insert(out.end(), body.begin(), body.end());
}

// Appends v's raw bytes, so the width of T is the width of the field: callers cast to WORD or
// BYTE, as a bare size_t would shift each later field.
template <class T> void put(std::vector<char>& body, const T& v) {
  const char* p = reinterpret_cast<const char*>(&v);
  body.insert(body.end(), p, p + sizeof v);
}

// GROUP_RELATIONSHIP with one PROCESSOR_GROUP_INFO per active mask.
void groups(std::vector<char>& out, const std::vector<KAFFINITY>& active) {
  std::vector<char> body;
  put(body, WORD(active.size())); // MaximumGroupCount
  put(body, WORD(active.size())); // ActiveGroupCount
  body.resize(body.size() + 20);  // Reserved
  for (KAFFINITY m : active) {
    PROCESSOR_GROUP_INFO g{};
    g.MaximumProcessorCount = 64;
    g.ActiveProcessorCount = BYTE(__builtin_popcountll(m));
    g.ActiveProcessorMask = m;
    put(body, g);
  }
  append(out, RelationGroup, body);
}

// PROCESSOR_RELATIONSHIP: a core (one mask) or a package (one or more).
void processor(std::vector<char>& out, LOGICAL_PROCESSOR_RELATIONSHIP rel, BYTE efficiency,
               const std::vector<GROUP_AFFINITY>& masks) {
  std::vector<char> body;
  // LTP_PC_SMT marks a core whose single mask has more than one thread: 0x3 sets it, 0x4 gives 0,
  // and a package gets 0 whatever its masks.
  put(body,
      BYTE(rel == RelationProcessorCore && masks.size() == 1 && __builtin_popcountll(masks[0].Mask) > 1 ? LTP_PC_SMT
                                                                                                        : 0)); // Flags
  put(body, efficiency); // EfficiencyClass
  body.resize(body.size() + 20);
  put(body, WORD(masks.size()));
  // 1 + 1 + 20 + 2 bytes must end where GroupMask starts, at 24. On a mismatch the ASSERT returns
  // before append, and it compiles only in a function returning void.
  ASSERT_EQ(body.size(), offsetof(PROCESSOR_RELATIONSHIP, GroupMask));
  for (const GROUP_AFFINITY& g : masks) put(body, g);
  append(out, rel, body);
}

GROUP_AFFINITY mask(WORD group, KAFFINITY m) {
  GROUP_AFFINITY g{};
  g.Group = group;
  g.Mask = m;
  return g;
}

// 2 packages x 32 cores x 2 threads: package p is group p.
std::vector<char> two_groups_of_64() {
  std::vector<char> r;
  groups(r, {~KAFFINITY{0}, ~KAFFINITY{0}});
  // Core c owns bits 2c and 2c+1, so c = 31 takes bits 62 and 63; KAFFINITY{3} keeps the shift 64
  // bits wide. Group 0's cores come first, so group 1 starts at core 32.
  for (WORD g = 0; g < 2; ++g)
    for (unsigned c = 0; c < 32; ++c) processor(r, RelationProcessorCore, 0, {mask(g, KAFFINITY{3} << (2 * c))});
  for (WORD g = 0; g < 2; ++g) processor(r, RelationProcessorPackage, 0, {mask(g, ~KAFFINITY{0})});
  return r;
}

TEST(WindowsTopology, TwoGroupsOf64AreNumberedOneAfterTheOther) {
  const WindowsTopology t = parse_windows_topology(two_groups_of_64());
  ASSERT_EQ(t.error, "");
  ASSERT_EQ(t.cpus.size(), 128u);
  EXPECT_EQ(t.cores, 64u);
  EXPECT_EQ(t.packages, 2u);
  struct {
    unsigned cpu;
    uint16_t group;
    uint8_t bit;
    int core, package;
    unsigned sibling;
  } cases[] = {{0, 0, 0, 0, 0, 0},   {1, 0, 1, 0, 0, 1},   {63, 0, 63, 31, 0, 1},
               {64, 1, 0, 32, 1, 0}, {65, 1, 1, 32, 1, 1}, {127, 1, 63, 63, 1, 1}};
  for (const auto& c : cases) {
    // The index into cpus is the CPU number itself: the 64 processors of group 0 plus bit 1 of
    // group 1 make CPU 65.
    const WindowsCpu& w = t.cpus[c.cpu];
    EXPECT_EQ(w.group, c.group) << c.cpu;
    EXPECT_EQ(w.bit, c.bit) << c.cpu;
    EXPECT_EQ(w.core, c.core) << c.cpu;
    EXPECT_EQ(w.package, c.package) << c.cpu;
    EXPECT_EQ(w.smt_sibling, c.sibling) << c.cpu;
    EXPECT_EQ(windows_cpu_number(t, c.group, c.bit), int(c.cpu));
  }
}

TEST(WindowsTopology, InactiveProcessorsTakeNoNumberAndAPackageMaySpanGroups) {
  // Group 0: bits 0-3 active; group 1: bits 2 and 5 (others parked or absent).
  std::vector<char> r;
  // 0xF takes numbers 0 to 3; 0x24 has only bits 2 and 5 set, which become CPUs 4 and 5 with no
  // gap between them.
  groups(r, {0xF, 0x24});
  processor(r, RelationProcessorCore, 1, {mask(0, 0x3)});
  processor(r, RelationProcessorCore, 1, {mask(0, 0xC)});
  processor(r, RelationProcessorCore, 0, {mask(1, 0x4)});
  processor(r, RelationProcessorCore, 0, {mask(1, 0x20)});
  processor(r, RelationProcessorPackage, 0, {mask(0, 0xF), mask(1, 0x24)});
  const WindowsTopology t = parse_windows_topology(r);
  ASSERT_EQ(t.error, "");
  ASSERT_EQ(t.cpus.size(), 6u);
  EXPECT_EQ(t.packages, 1u);
  EXPECT_EQ(t.cpus[4].group, 1);
  EXPECT_EQ(t.cpus[4].bit, 2);
  EXPECT_EQ(t.cpus[5].bit, 5);
  EXPECT_EQ(t.cpus[5].core, 3);
  for (const WindowsCpu& c : t.cpus) EXPECT_EQ(c.package, 0);
  // Bit 3 of group 1 is inactive and has no number, so the lookup gives -1.
  EXPECT_EQ(windows_cpu_number(t, 1, 3), -1);
  EXPECT_EQ(t.max_efficiency, 1);
  EXPECT_EQ(t.cpus[0].efficiency, 1);
  EXPECT_EQ(t.cpus[4].efficiency, 0);
}

TEST(WindowsTopology, ARecordCutShortIsAnErrorNotARead) {
  std::vector<char> r = two_groups_of_64();
  // The last record is a package of 8 + 24 + 16 = 48 bytes on 64-bit. Its Size still says 48 while
  // 45 bytes remain, so following it would read past the buffer.
  r.resize(r.size() - 3);
  const WindowsTopology t = parse_windows_topology(r);
  EXPECT_NE(t.error, "");
  EXPECT_TRUE(parse_windows_topology({}).cpus.empty());
  EXPECT_NE(parse_windows_topology({}).error, "");
}

TEST(WindowsTopology, TheLiveMachineMatchesGetActiveProcessorCount) {
  const WindowsTopology t = parse_windows_topology(read_windows_topology_records());
  ASSERT_EQ(t.error, "");
  // The count must cover every group; one group alone holds at most 64 processors.
  EXPECT_EQ(t.cpus.size(), GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
  for (const WindowsCpu& c : t.cpus) {
    EXPECT_GE(c.core, 0);
    EXPECT_GE(c.package, 0);
  }
}

} // namespace
} // namespace kxstress
