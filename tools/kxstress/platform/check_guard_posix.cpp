#include "platform/check_guard.h"

// One handler for the fault signals and for the watchdog's kick, run on the
// thread's alternate signal stack (a stack overflow or a wild stack pointer
// still reaches it); a per-thread slot says whether that thread is inside a
// guarded pass and where to jump back to. The watchdog is one thread for the
// process that kicks a pass past its deadline with SIGURG (ignored by
// default, so a late kick is harmless).
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace kxstress {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kKick = SIGURG;

struct Slot {
  sigjmp_buf jump;
  volatile sig_atomic_t armed = 0;
  volatile sig_atomic_t signal = 0; // 0 after a jump: the kick
  volatile uintptr_t address = 0;
  std::atomic<uint64_t> generation{0}; // one per guarded pass on this thread
  std::atomic<uint64_t> kicked{0};     // the generation the watchdog ended
  pthread_t thread{};
  Clock::time_point started{};
  const std::function<double()>* deadline = nullptr;
};

// Trivially destructible, so the handler reads it without a TLS wrapper.
thread_local Slot t_slot;

// The thread's alternate signal stack, unless one is set already (the
// sanitizers set their own); freed when the thread ends.
struct AltStack {
  void* memory = nullptr;
  ~AltStack() {
    if (memory == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(memory);
  }
  void ensure() {
    if (memory != nullptr) return;
    stack_t now{};
    if (sigaltstack(nullptr, &now) == 0 && (now.ss_flags & SS_DISABLE) == 0) return;
    constexpr size_t kSize = 64 * 1024;
    memory = std::malloc(kSize);
    if (memory == nullptr) return;
    stack_t s{};
    s.ss_sp = memory;
    s.ss_size = kSize;
    if (sigaltstack(&s, nullptr) != 0) std::free(memory), memory = nullptr;
  }
};
thread_local AltStack t_stack;

struct sigaction g_previous[std::size(kFaults)];

void on_signal(int sig, siginfo_t* info, void*) {
  Slot& s = t_slot;
  if (sig == kKick) {
    if (s.armed && s.kicked.load(std::memory_order_relaxed) == s.generation.load(std::memory_order_relaxed)) {
      s.armed = 0;
      s.signal = 0;
      siglongjmp(s.jump, 1);
    }
    return;
  }
  // Only a fault the processor raised on this thread: a SIGSEGV sent by
  // kill() to the process is not this pass's crash.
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

// The watchdog's list of passes in progress. Never destroyed: the watchdog
// thread may still wait on it while the process exits.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Slot*> active;
};
Watch& watch() {
  static Watch* w = new Watch;
  return *w;
}

void watchdog() {
  Watch& w = watch();
  std::unique_lock lock(w.mu);
  for (;;) {
    if (w.active.empty()) {
      w.cv.wait(lock);
      continue;
    }
    const auto now = Clock::now();
    auto wake = now + std::chrono::milliseconds(100);
    for (Slot* s : w.active) {
      const uint64_t g = s->generation.load();
      if (s->kicked.load() == g) continue; // kicked: waiting for it to come back
      const auto due = s->started + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(std::clamp((*s->deadline)(), 0.001, 1e9)));
      if (now >= due) {
        s->kicked.store(g);
        pthread_kill(s->thread, kKick);
      } else {
        wake = std::min(wake, due);
      }
    }
    w.cv.wait_until(lock, wake);
  }
}

void install() {
  struct sigaction sa{};
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kFaults); ++i) sigaction(kFaults[i], &sa, &g_previous[i]);
  sigaction(kKick, &sa, nullptr);
  // The watchdog takes no signal: the interrupts stay the controlling thread's.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  std::thread(watchdog).detach();
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

} // namespace

bool guard_supported() { return true; }

Trap guarded(const std::function<void()>& pass, const std::function<double()>& deadline) {
  static std::once_flag once;
  std::call_once(once, install);
  t_stack.ensure();
  Slot& s = t_slot;
  s.thread = pthread_self();
  s.signal = 0;
  s.address = 0;
  const uint32_t csr = _mm_getcsr(); // a pass sets its own; a jump skips its restore
  {
    std::lock_guard lock(watch().mu);
    s.generation.fetch_add(1);
    s.started = Clock::now();
    s.deadline = &deadline;
    watch().active.push_back(&s);
  }
  watch().cv.notify_one();
  Trap trap;
  if (sigsetjmp(s.jump, 1) == 0) {
    s.armed = 1;
    pass();
    s.armed = 0;
  } else {
    _mm_setcsr(csr);
    trap.kind = s.signal != 0 ? TrapKind::Crash : TrapKind::Hang;
    trap.signal = s.signal;
    trap.address = s.address;
  }
  std::lock_guard lock(watch().mu);
  if (trap.kind == TrapKind::Hang) trap.seconds = std::chrono::duration<double>(Clock::now() - s.started).count();
  auto& a = watch().active;
  a.erase(std::remove(a.begin(), a.end(), &s), a.end());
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
    return fmt::format("signal {}", signal);
  }
}

} // namespace kxstress
