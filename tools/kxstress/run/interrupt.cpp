#include "run/interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <initializer_list>

#ifdef _WIN32
#  define WIN32_LEAN_AND_MEAN
#  include <windows.h>
#else
#  include <pthread.h>
#  include <unistd.h>
#endif

#include "platform/interrupt_signals.h"
#include "run/journal.h"

namespace kxstress {
namespace {

std::atomic<int> requests{0};        // signals and console events
std::atomic<bool> asked{false};      // request_stop
std::atomic<bool> supervised{false}; // a second signal is the supervisor's to act on
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

constexpr char kSecond[] = "\nkxstress: interrupted again, exiting now\n";

#ifdef _WIN32
HANDLE finished = nullptr; // manual-reset, set by shutdown_complete

// Windows ends a process this long after a close, logoff or shutdown event
// reaches it (5 s); the wait stays below that.
constexpr DWORD kCloseWaitMs = 4500;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
  case CTRL_C_EVENT:
  case CTRL_BREAK_EVENT:
    if (requests.fetch_add(1) > 0) ExitProcess(4);
    return TRUE;
  case CTRL_CLOSE_EVENT:
  case CTRL_LOGOFF_EVENT:
  case CTRL_SHUTDOWN_EVENT:
    // Returning ends the process at once: wait for the summary and the report.
    requests.fetch_add(1);
    if (finished != nullptr) WaitForSingleObject(finished, kCloseWaitMs);
    return TRUE;
  default:
    return FALSE;
  }
}
#else
void on_signal(int sig) {
  // Only async-signal-safe calls here.
  // A second SIGINT or SIGTERM ends the process at once: a scheduler that
  // asked twice (or timeout -k's first signal again) must not be ignored.
  if (requests.fetch_add(1) > 0 && (sig == SIGINT || sig == SIGTERM) && !supervised.load()) {
    const int saved = errno;
    const ssize_t n = write(2, kSecond, sizeof kSecond - 1);
    (void)n;
    errno = saved;
    _exit(4);
  }
}
#endif

} // namespace

std::string install_interrupt_handlers() {
#ifdef _WIN32
  finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (finished == nullptr) return fmt::format("cannot create the shutdown event (Windows error {})", GetLastError());
  if (!SetConsoleCtrlHandler(on_console_event, TRUE))
    return fmt::format("cannot install the console control handler (Windows error {})", GetLastError());
#else
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  // The handler runs with the other interrupt signals held, so the count
  // and the second-Ctrl-C exit see one signal at a time.
  sa.sa_mask = interrupt_signals();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0)
      return fmt::format("cannot read the action for {}: {}", strsignal(sig), std::strerror(errno));
    // Under nohup SIGHUP arrives ignored and stays so: the run outlives the
    // terminal, as the operator asked.
    if (sig == SIGHUP && old.sa_handler == SIG_IGN) continue;
    if (sigaction(sig, &sa, nullptr) != 0)
      return fmt::format("cannot install the handler for {}: {}", strsignal(sig), std::strerror(errno));
  }
  // Status output to a closed pipe: a write error (EPIPE) that the output
  // code turns into a quiet stop, instead of death by SIGPIPE.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) return fmt::format("cannot ignore SIGPIPE: {}", std::strerror(errno));
  // An inherited block would hold the signals back for the whole run.
  const sigset_t s = interrupt_signals();
  if (pthread_sigmask(SIG_UNBLOCK, &s, nullptr) != 0) return "cannot unblock the interrupt signals";
#endif
  return {};
}

// A worker ignores the signals: its supervisor's stop comes through the journal.
bool interrupt_requested() { return requests.load() > 0 || asked.load() || journal::stop_requested(); }

void interrupts_supervised() { supervised.store(true); }

int interrupt_count() { return requests.load(); }

void request_stop() { asked.store(true); }

void shutdown_complete() {
#ifdef _WIN32
  if (finished != nullptr) SetEvent(finished);
#endif
}

} // namespace kxstress
