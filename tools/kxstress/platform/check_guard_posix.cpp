#include "platform/check_guard.h"

// One handler for the fault signals and for the deadline's tick, run on the
// thread's alternate signal stack (a stack overflow or a wild stack pointer
// still reaches it); a per-thread slot says whether that thread is inside a
// guarded pass and where to jump back to. The deadline needs no thread of
// its own: each guarded thread has a timer that sends it SIGURG (ignored by
// default, so a late tick is harmless) every quarter second while a pass
// runs, and the handler ends the pass once it has run past its deadline.
#include <fmt/format.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <atomic>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kxstress {
namespace {

constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kTick = SIGURG;
constexpr long kTickNs = 250'000'000;

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

struct Slot {
  sigjmp_buf jump;
  volatile sig_atomic_t armed = 0;
  volatile sig_atomic_t signal = 0; // 0 after a jump: the deadline
  volatile uintptr_t address = 0;
  volatile int64_t started_ns = 0, ended_ns = 0;
  const std::atomic<double>* deadline = nullptr;
};

// Trivially destructible, so the handler reads it without a TLS wrapper.
thread_local Slot t_slot;

// The thread's alternate signal stack, unless one is set already (the
// sanitizers set their own), and its tick timer; both freed when the thread
// ends.
struct PerThread {
  void* stack = nullptr;
  timer_t timer{};
  bool have_timer = false;
  ~PerThread() {
    if (have_timer) timer_delete(timer);
    if (stack == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(stack);
  }
  void ensure() {
    if (!have_timer) {
      sigevent ev{};
      ev.sigev_notify = SIGEV_THREAD_ID;
      ev.sigev_signo = kTick;
      ev._sigev_un._tid = gettid();
      // Without a timer (none left), a crash is still caught, a hang is not.
      have_timer = timer_create(CLOCK_MONOTONIC, &ev, &timer) == 0;
    }
    if (stack != nullptr) return;
    stack_t now{};
    if (sigaltstack(nullptr, &now) == 0 && (now.ss_flags & SS_DISABLE) == 0) return;
    constexpr size_t kSize = 64 * 1024;
    stack = std::malloc(kSize);
    if (stack == nullptr) return;
    stack_t s{};
    s.ss_sp = stack;
    s.ss_size = kSize;
    if (sigaltstack(&s, nullptr) != 0) std::free(stack), stack = nullptr;
  }
  void tick(bool on) {
    if (!have_timer) return;
    itimerspec t{};
    if (on) t.it_value.tv_nsec = t.it_interval.tv_nsec = kTickNs;
    timer_settime(timer, 0, &t, nullptr);
  }
};
thread_local PerThread t_thread;

struct sigaction g_previous[std::size(kFaults)];
std::atomic<void (*)(int, uint64_t)> g_fault_hook{nullptr};

void on_signal(int sig, siginfo_t* info, void*) {
  Slot& s = t_slot;
  if (sig == kTick) {
    if (!s.armed) return;
    const int64_t now = now_ns();
    if (double(now - s.started_ns) < 1e9 * s.deadline->load(std::memory_order_relaxed)) return;
    s.armed = 0;
    s.signal = 0;
    s.ended_ns = now;
    siglongjmp(s.jump, 1);
  }
  // Only a fault the processor raised on this thread: a SIGSEGV sent by
  // kill() to the process is not this pass's crash. The hook first, before
  // the thread's own data is trusted: a pass that overwrote it may make
  // everything below crash.
  if (info->si_code > 0)
    if (auto* hook = g_fault_hook.load(std::memory_order_relaxed))
      hook(sig, reinterpret_cast<uintptr_t>(info->si_addr));
  if (s.armed && info->si_code > 0) {
    s.armed = 0;
    s.signal = sig;
    s.address = reinterpret_cast<uintptr_t>(info->si_addr);
    siglongjmp(s.jump, 1);
  }
  // Not in a guarded pass: back to what was there before, so the fault has
  // its usual effect when the instruction runs again (or the signal again).
  for (size_t i = 0; i < std::size(kFaults); ++i)
    if (kFaults[i] == sig) sigaction(sig, &g_previous[i], nullptr);
  if (info->si_code <= 0) raise(sig);
}

void install() {
  struct sigaction sa {};
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kFaults); ++i) sigaction(kFaults[i], &sa, &g_previous[i]);
  sigaction(kTick, &sa, nullptr);
}

} // namespace

bool guard_supported() { return true; }

void set_fault_hook(void (*hook)(int, uint64_t)) { g_fault_hook.store(hook); }

Trap guarded(const std::function<void()>& pass, const std::atomic<double>& deadline_seconds) {
  static std::once_flag once;
  std::call_once(once, install);
  t_thread.ensure();
  Slot& s = t_slot;
  s.signal = 0;
  s.address = 0;
  s.deadline = &deadline_seconds;
  const uint32_t csr = _mm_getcsr(); // a pass sets its own; a jump skips its restore
  Trap trap;
  s.started_ns = now_ns();
  if (sigsetjmp(s.jump, 1) == 0) {
    s.armed = 1;
    t_thread.tick(true);
    pass();
    s.armed = 0;
    t_thread.tick(false);
  } else {
    t_thread.tick(false);
    _mm_setcsr(csr);
    trap.kind = s.signal != 0 ? TrapKind::Crash : TrapKind::Hang;
    trap.signal = s.signal;
    trap.address = s.address;
    if (trap.kind == TrapKind::Hang) trap.seconds = double(s.ended_ns - s.started_ns) / 1e9;
  }
  return trap;
}

std::string signal_name(int signal) {
  switch (signal) {
  case SIGSEGV:
    return "SIGSEGV";
  case SIGBUS:
    return "SIGBUS";
  case SIGILL:
    return "SIGILL";
  case SIGFPE:
    return "SIGFPE";
  default:
    if (const char* abbrev = sigabbrev_np(signal)) return fmt::format("SIG{}", abbrev);
    return fmt::format("signal {}", signal);
  }
}

} // namespace kxstress
