// The watch installed into the memory check's pool (apart from the watch
// itself, so that what only reads the watch's results needs no checks).
#include "check/check.h"
#include "run/memory_watch.h"

namespace kxstress {

MemoryYield::MemoryYield(uint64_t asked, MemoryWatch::Reader reader) {
  if (asked == 0) return;
  watch_.emplace(asked, std::move(reader));
  check::set_memory_allowance([this](uint64_t held) { return watch_->allowance(held); });
}

MemoryYield::~MemoryYield() {
  if (watch_) check::set_memory_allowance({});
}

std::optional<MemoryShrink> MemoryYield::shrink() const {
  return watch_ ? watch_->shrink(check::memory_given_back_bytes()) : std::nullopt;
}

} // namespace kxstress
