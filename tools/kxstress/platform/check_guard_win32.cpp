#include "platform/check_guard.h"

// Windows: no guard. A crash ends the process as it would without one, and a
// hang holds it; documented as Linux-only.
#include <fmt/format.h>

namespace kxstress {

bool guard_supported() { return false; }

Trap guarded(const std::function<void()>& pass, const std::atomic<double>&) {
  pass();
  return {};
}

void set_fault_hook(void (*)(int, uint64_t)) {}

std::string signal_name(int signal) { return fmt::format("signal {}", signal); }

} // namespace kxstress
