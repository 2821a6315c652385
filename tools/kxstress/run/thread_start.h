// Starting a thread the system may refuse (no memory for its stack, the
// process's thread limit): the refusal is a message, not an exception that
// would destroy the threads already started while they are still joinable.
#pragma once
#include <fmt/format.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kxstress {

// Starts `args` as one more thread in `threads`. Returns "" or "cannot start
// a thread for CPU n: <reason>"; the threads already started are then the
// caller's to stop and join.
template <class... A> std::string start_thread(std::vector<std::thread>& threads, unsigned cpu, A&&... args) {
  try {
    threads.emplace_back(std::forward<A>(args)...);
    return {};
  } catch (const std::system_error& e) {
    return fmt::format("cannot start a thread for CPU {}: {}", cpu, e.code().message());
  }
}

} // namespace kxstress
