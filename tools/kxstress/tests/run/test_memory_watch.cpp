// When the memory check gives memory back, how much, and why; and that the
// watch remembers it. The rooms are made up: the rule is the one the header
// states (grow while half the reserve stays free, below that give back
// enough to free the whole reserve; pressure that goes on takes an eighth).
#include <gtest/gtest.h>

#include <thread>

#include "run/memory_watch.h"

using namespace kxstress;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20, kGiB = uint64_t{1} << 30;

// 20 GiB MemTotal: a reserve of 1 GiB (5% of it is exactly 1 GiB).
MemoryRoom room(uint64_t available, std::optional<uint64_t> cgroup = std::nullopt,
                std::optional<MemoryPressure> pressure = std::nullopt) {
  MemoryRoom r;
  r.total = 20 * kGiB;
  r.available = available;
  r.cgroup_room = cgroup;
  r.cgroup_limit = cgroup ? 2 * kGiB : 0;
  r.pressure = pressure;
  return r;
}

struct AllowanceCase {
  const char* name;
  uint64_t held;
  MemoryRoom now;
  std::optional<MemoryPressure> before;
  uint64_t allowed;
  std::optional<ShrinkReason> reason; // set when it gives back
};

class Allowance : public testing::TestWithParam<AllowanceCase> {};

TEST_P(Allowance, FollowsTheRoom) {
  const AllowanceCase& c = GetParam();
  ShrinkReason reason = ShrinkReason::FreeMemory;
  EXPECT_EQ(memory_allowance(c.held, c.now, c.before, reason), c.allowed);
  if (c.reason) {
    EXPECT_EQ(reason, *c.reason);
  }
}

const MemoryPressure calm{0, 1000}, stalling{25.0, 5000};
constexpr uint64_t kFree = 8 * kGiB + 10 * kGiB - 512 * kMiB; // 8 GiB held, 10 free: what no pressure changes

INSTANTIATE_TEST_SUITE_P(
    Rooms, Allowance,
    testing::Values(AllowanceCase{"plenty", 2 * kGiB, room(10 * kGiB), {}, 2 * kGiB + 10 * kGiB - 512 * kMiB, {}},
                    AllowanceCase{
                        "above_half_the_reserve_grows_to_it", 2 * kGiB, room(600 * kMiB), {}, 2 * kGiB + 88 * kMiB, {}},
                    AllowanceCase{"at_half_the_reserve_holds", 2 * kGiB, room(512 * kMiB), {}, 2 * kGiB, {}},
                    AllowanceCase{"below_half_gives_back_to_the_whole_reserve",
                                  2 * kGiB,
                                  room(400 * kMiB),
                                  {},
                                  2 * kGiB - (kGiB - 400 * kMiB),
                                  ShrinkReason::FreeMemory},
                    AllowanceCase{"the_cgroup_is_tighter",
                                  2 * kGiB,
                                  room(10 * kGiB, 100 * kMiB),
                                  {},
                                  2 * kGiB - (kGiB - 100 * kMiB),
                                  ShrinkReason::CgroupLimit},
                    AllowanceCase{"more_short_than_held", 512 * kMiB, room(0, 0), {}, 0, ShrinkReason::CgroupLimit},
                    AllowanceCase{"pressure_going_on", 8 * kGiB, room(10 * kGiB, std::nullopt, stalling), calm,
                                  7 * kGiB, ShrinkReason::Pressure},
                    AllowanceCase{"pressure_over_no_new_stalls",
                                  8 * kGiB,
                                  room(10 * kGiB, std::nullopt, MemoryPressure{25.0, 1000}),
                                  calm,
                                  kFree,
                                  {}},
                    AllowanceCase{"stalls_below_the_threshold",
                                  8 * kGiB,
                                  room(10 * kGiB, std::nullopt, MemoryPressure{5.0, 9000}),
                                  calm,
                                  kFree,
                                  {}},
                    AllowanceCase{"pressure_not_judged_without_a_reading_before",
                                  8 * kGiB,
                                  room(10 * kGiB, std::nullopt, stalling),
                                  std::nullopt,
                                  kFree,
                                  {}},
                    AllowanceCase{"nothing_known", 8 * kGiB, room(0), {}, ~uint64_t{0}, {}}),
    [](const testing::TestParamInfo<AllowanceCase>& i) { return std::string(i.param.name); });

// The watch reads the room at most every 100 ms, records the first time it
// gave memory back, and never lets the pool grow past that again.
TEST(MemoryWatch, RemembersTheShrinkAndDoesNotGrowBack) {
  MemoryRoom now = room(10 * kGiB);
  MemoryWatch watch(6 * kGiB, [&] { return now; });
  EXPECT_EQ(watch.allowance(kGiB), kGiB + 10 * kGiB - 512 * kMiB);
  EXPECT_FALSE(watch.shrink(0));
  now = room(200 * kMiB); // someone took the memory
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  const uint64_t tight = watch.allowance(4 * kGiB);
  EXPECT_EQ(tight, 4 * kGiB - (kGiB - 200 * kMiB));
  EXPECT_FALSE(watch.shrink(0)); // the pool gave nothing back: nothing to say
  const auto s = watch.shrink(kGiB);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->from_bytes, 6 * kGiB);
  EXPECT_EQ(s->reason, ShrinkReason::FreeMemory);
  EXPECT_GE(s->at_seconds, 0.1);
  watch.allowance(tight); // the pool gave back to it
  watch.allowance(0);     // its threads ended between rounds: not what it went on with
  EXPECT_EQ(watch.shrink(kGiB)->to_bytes, tight);
  now = room(15 * kGiB); // the memory is back
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(watch.allowance(tight), tight);
}

// A size asked for above what the room lets the pool grow to: the pool
// leaves chunks unfilled (given back), and that is a shrink too, from the
// start, by what bounds the room.
TEST(MemoryWatch, ASizeAboveTheRoomIsAShrinkOnceChunksAreLeftUnfilled) {
  MemoryWatch watch(6 * kGiB, [] { return room(10 * kGiB, 3 * kGiB); });
  EXPECT_EQ(watch.allowance(0), 3 * kGiB - 512 * kMiB);
  EXPECT_FALSE(watch.shrink(0));
  const auto s = watch.shrink(64 * kMiB);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->reason, ShrinkReason::CgroupLimit);
  EXPECT_EQ(s->from_bytes, 6 * kGiB);
  EXPECT_LT(s->at_seconds, 0.1);
}

} // namespace
