/*
 * Counts stop requests in one atomic that the handlers raise and interrupt_requested() reads, so a
 * run stops only where it polls.
 */
#include "interrupt.h"

#include <atomic>
#include <csignal>

#ifdef _WIN32
#  define WIN32_LEAN_AND_MEAN
#  include <windows.h>
#else
#  include <unistd.h>
#endif

namespace kxstress {
namespace {

std::atomic<int> requests{0};
// A handler that had to wait for a lock held by the thread it interrupted would never return.
static_assert(std::atomic<int>::is_always_lock_free);

constexpr char kSecond[] = "\nkxstress: interrupted again, exiting now\n";

#ifdef _WIN32
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  // fetch_add returns the old count: 0 for the first request, 1 for the second.
  if (requests.fetch_add(1) > 0) ExitProcess(4);
  return TRUE;
}
#else
void on_signal(int sig) {
  // Only async-signal-safe calls here.
  if (requests.fetch_add(1) > 0 && sig == SIGINT) {
    const ssize_t n = write(2, kSecond, sizeof kSecond - 1);
    (void)n;
    // Unlike exit(), this runs no atexit handlers.
    _exit(4);
  }
}
#endif

} // namespace

void install_interrupt_handlers() {
#ifdef _WIN32
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
#endif
}

bool interrupt_requested() { return requests.load() > 0; }

} // namespace kxstress
