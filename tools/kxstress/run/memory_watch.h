// The memory check yields to the machine. While its pool fills and between
// the chunks its passes take, the watch reads what the process may still
// use (platform/memory_budget.h) and tells the pool how many bytes it may
// hold; when memory gets tight the pool gives chunks back and goes on with
// fewer. The watch remembers that it did, for the summary and the report.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/memory_budget.h"

namespace kxstress {

// Why the memory check gave memory back.
enum class ShrinkReason { FreeMemory, CgroupLimit, Pressure };
const char* shrink_reason_text(ShrinkReason r); // "low free memory", ...
const char* shrink_reason_name(ShrinkReason r); // "free_memory", "cgroup_limit", "pressure"

// A stall share (PSI some avg10, percent) at or above which memory counts
// as tight, when stalls go on.
constexpr double kPressureAvg10 = 10.0;

// The bytes the pool may hold, given what it holds (`held`) and the room
// now; `pressure_before` is the PSI reading about a second earlier (none:
// pressure is not judged this time). Sized to leave the whole reserve, the
// pool may grow while half of it stays free (the other half takes the
// process's own small allocations and others' growth without a change).
// Below half it gives back enough to free the whole reserve again. Memory pressure
// that goes on (avg10 at or above kPressureAvg10 and stall time still
// growing) gives back an eighth of what it holds. `reason` says what bounds
// the answer: the cgroup's room or MemAvailable, or the pressure.
uint64_t memory_allowance(uint64_t held, const MemoryRoom& now, const std::optional<MemoryPressure>& pressure_before,
                          ShrinkReason& reason);

struct MemoryShrink {
  double at_seconds = 0;   // when the room first fell short, since the watch began
  uint64_t from_bytes = 0; // the size asked for
  uint64_t to_bytes = 0;   // the most the pool held after it last gave memory back
  ShrinkReason reason = ShrinkReason::FreeMemory;
};

class MemoryWatch {
public:
  using Reader = std::function<MemoryRoom()>;
  // `asked`: the bytes the memory check was sized to. The reader defaults
  // to this machine's files.
  explicit MemoryWatch(uint64_t asked, Reader reader = {});
  // The pool's question (check::set_memory_allowance); any thread. Reads
  // the room at most every 100 ms, judges pressure at most once a second.
  // Once it gave memory back, it never lets the pool grow past that again.
  uint64_t allowance(uint64_t held);
  // The first time the room fell short of the size asked for, if the pool
  // gave any chunk back (`given_back` bytes, filled or not): else none.
  std::optional<MemoryShrink> shrink(uint64_t given_back) const;

private:
  mutable std::mutex mu_;
  uint64_t asked_;
  Reader reader_;
  std::chrono::steady_clock::time_point started_, read_at_, pressure_at_;
  bool read_ = false;
  std::optional<MemoryPressure> pressure_before_;
  uint64_t cached_ = ~uint64_t{0}, ceiling_ = ~uint64_t{0};
  uint64_t held_since_ = 0; // the most the pool held since it last gave back
  std::optional<MemoryShrink> shrink_;
};

// Installs a watch into the memory check's pool for its lifetime; none when
// `asked` is 0 (the memory check does not run).
class MemoryYield {
public:
  explicit MemoryYield(uint64_t asked, MemoryWatch::Reader reader = {});
  ~MemoryYield();
  MemoryYield(const MemoryYield&) = delete;
  MemoryYield& operator=(const MemoryYield&) = delete;
  std::optional<MemoryShrink> shrink() const;

private:
  std::optional<MemoryWatch> watch_;
};

} // namespace kxstress
