/*
 * Turns readings of free memory and stall time into the bytes a pool may hold, and remembers the
 * first shortfall for reporting. The arithmetic keeps no state; the watch around it supplies the
 * earlier pressure reading, spaces out the readings and caps answers with a ceiling that only
 * falls. One mutex guards that state, so questions and the final query may come from different
 * threads.
 */
#include "run/memory_watch.h"

#include <algorithm>
namespace kxstress {

const char* shrink_reason_text(ShrinkReason r) {
  switch (r) {
  case ShrinkReason::CgroupLimit:
    return "the cgroup's memory limit";
  case ShrinkReason::Pressure:
    return "memory pressure";
  case ShrinkReason::FreeMemory:
    break;
  }
  return "low free memory";
}

const char* shrink_reason_name(ShrinkReason r) {
  switch (r) {
  case ShrinkReason::CgroupLimit:
    return "cgroup_limit";
  case ShrinkReason::Pressure:
    return "pressure";
  case ShrinkReason::FreeMemory:
    break;
  }
  return "free_memory";
}

uint64_t memory_allowance(uint64_t held, const MemoryRoom& now, const std::optional<MemoryPressure>& pressure_before,
                          ShrinkReason& reason) {
  // With no reading at all the answer stays unlimited and `reason` is left as the caller set it.
  uint64_t allowed = ~uint64_t{0};
  if (now.available != 0 || now.cgroup_room) {
    const uint64_t free = memory_free(now), reserve = memory_reserve(now);
    if (free >= reserve / 2) {
      // With a reserve of 8 and 6 free, a pool holding 20 may grow to 22; with 3 free it must drop
      // by 5 to 15.
      allowed = held + (free - reserve / 2);
    } else {
      const uint64_t deficit = reserve - free;
      allowed = held > deficit ? held - deficit : 0;
    }
    reason = now.cgroup_room && (now.available == 0 || *now.cgroup_room < now.available) ? ShrinkReason::CgroupLimit
                                                                                         : ShrinkReason::FreeMemory;
  }
  // The last test lets pressure only tighten the answer: holding 16 gives 14, unless the room
  // already demands less.
  if (pressure_before && now.pressure && now.pressure->some_avg10 >= kPressureAvg10 &&
      now.pressure->some_total_us > pressure_before->some_total_us && held - held / 8 < allowed) {
    allowed = held - held / 8;
    reason = ShrinkReason::Pressure;
  }
  return allowed;
}

MemoryWatch::MemoryWatch(uint64_t asked, Reader reader)
    : asked_(asked), reader_(reader ? std::move(reader) : Reader([] { return read_memory_room(); })),
      started_(std::chrono::steady_clock::now()) {}

uint64_t MemoryWatch::allowance(uint64_t held) {
  using namespace std::chrono_literals;
  const std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (shrink_) held_since_ = std::max(held_since_, held);
  if (read_ && now - read_at_ < 100ms) return cached_;
  const MemoryRoom room = reader_();
  std::optional<MemoryPressure> before;
  if (!read_ || now - pressure_at_ >= 1s) {
    // The first question has no earlier reading, so it cannot blame pressure.
    if (read_) before = pressure_before_;
    pressure_before_ = room.pressure;
    pressure_at_ = now;
  }
  read_ = true;
  read_at_ = now;
  ShrinkReason reason = ShrinkReason::FreeMemory;
  const uint64_t allowed = memory_allowance(held, room, before, reason);
  // Less than asked for: the pool will not fill it all (a size given above
  // what the room lets it grow to), or gives back.
  if ((allowed < held || allowed < asked_) && !shrink_)
    shrink_ = MemoryShrink{std::chrono::duration<double>(now - started_).count(), asked_, 0, reason};
  if (allowed < held) {
    ceiling_ = std::min(ceiling_, allowed);
    held_since_ = 0; // what the pool holds once it gave back, seen at its next question
  }
  cached_ = std::min(allowed, ceiling_);
  return cached_;
}

std::optional<MemoryShrink> MemoryWatch::shrink(uint64_t given_back) const {
  const std::lock_guard lock(mu_);
  if (given_back == 0) return std::nullopt; // the pool filled what it was asked to, and kept it
  std::optional<MemoryShrink> s = shrink_;
  // Zero means no question followed the last cut, so the ceiling stands in for the size held.
  if (s) s->to_bytes = held_since_ != 0 ? held_since_ : std::min(ceiling_, asked_);
  return s;
}

} // namespace kxstress
