#include "platform/check_guard.h"

// Windows: a vectored exception handler catches the processor's faults on a
// thread inside a guarded pass, and a watchdog thread ends a pass that has
// run past its deadline. Either way the thread is sent to land(), which
// jumps back to where the pass began: the handler by returning a changed
// context (the exception's dispatch completes as usual), the watchdog by
// suspending the thread and setting its context. As on Linux nothing the
// pass held is unwound; the caller discards its result.
//
// Faults outside a guarded pass reach the unhandled-exception filter, which
// names the fault and ends the process with exit status 1 (a crash is a
// failure), never the 0 that a crashed process may otherwise leave.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <xmmintrin.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace kxstress {
namespace {

// The POSIX signal each exception is reported as, as the C runtime maps
// them: the report names a crash the same on every platform.
constexpr int kSigIll = 4, kSigBus = 7, kSigFpe = 8, kSigSegv = 11;

int signal_of(DWORD code) {
  switch (code) {
  case EXCEPTION_ACCESS_VIOLATION:
  case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    return kSigSegv;
  case EXCEPTION_IN_PAGE_ERROR:
  case EXCEPTION_DATATYPE_MISALIGNMENT:
    return kSigBus;
  case EXCEPTION_ILLEGAL_INSTRUCTION:
  case EXCEPTION_PRIV_INSTRUCTION:
    return kSigIll;
  case EXCEPTION_INT_DIVIDE_BY_ZERO:
  case EXCEPTION_INT_OVERFLOW:
  case EXCEPTION_FLT_DENORMAL_OPERAND:
  case EXCEPTION_FLT_DIVIDE_BY_ZERO:
  case EXCEPTION_FLT_INEXACT_RESULT:
  case EXCEPTION_FLT_INVALID_OPERATION:
  case EXCEPTION_FLT_OVERFLOW:
  case EXCEPTION_FLT_STACK_CHECK:
  case EXCEPTION_FLT_UNDERFLOW:
  case 0xC00002B4: // STATUS_FLOAT_MULTIPLE_FAULTS (SSE)
  case 0xC00002B5: // STATUS_FLOAT_MULTIPLE_TRAPS
    return kSigFpe;
  default:
    return 0; // a C++ exception, a stack overflow, a breakpoint: not ours
  }
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Slot {
  void* jump[5] = {};             // __builtin_setjmp's buffer
  std::atomic<bool> armed{false}; // cleared by whoever ends the pass
  volatile int signal = 0;        // 0 after a jump: the deadline
  volatile uintptr_t address = 0;
  volatile int64_t started_ns = 0, ended_ns = 0;
  const std::atomic<double>* deadline = nullptr;
  HANDLE thread = nullptr; // for the watchdog
};

// Each thread's slot, made on its first guarded pass and kept for the
// process: the watchdog may still hold it while the thread ends. In a TLS
// slot of the system's, not a thread_local: MinGW's thread_local goes
// through emutls, which locks, and the handler must not fault again inside
// a lock that a fault may have broken (that recursion overflows the stack).
const DWORD g_tls = TlsAlloc();
Slot* this_slot() { return g_tls == TLS_OUT_OF_INDEXES ? nullptr : static_cast<Slot*>(TlsGetValue(g_tls)); }

std::mutex g_mu;
std::vector<Slot*>* g_slots = new std::vector<Slot*>; // never freed, as above

std::atomic<void (*)(int, uint64_t)> g_fault_hook{nullptr};

[[noreturn]] void land() {
  // Here on the thread whose pass was ended, on a fresh part of its stack.
  __builtin_longjmp(this_slot()->jump, 1);
}

// The thread continues in land() on its own stack, well below where it was.
void send_to_land(CONTEXT& c) {
  c.Rsp = ((c.Rsp - 1024) & ~DWORD64{15}) - 8; // as if land() had been called
  c.Rip = reinterpret_cast<DWORD64>(&land);
}

LONG WINAPI on_exception(EXCEPTION_POINTERS* e) {
  Slot* s = this_slot();
  const EXCEPTION_RECORD& r = *e->ExceptionRecord;
  const int sig = signal_of(r.ExceptionCode);
  if (s == nullptr || sig == 0 || !s->armed.exchange(false)) return EXCEPTION_CONTINUE_SEARCH;
  s->signal = sig;
  // A bad access's data address, as si_addr gives it; else the instruction's.
  const bool access = (r.ExceptionCode == EXCEPTION_ACCESS_VIOLATION || r.ExceptionCode == EXCEPTION_IN_PAGE_ERROR) &&
                      r.NumberParameters >= 2;
  s->address = access ? uintptr_t(r.ExceptionInformation[1]) : reinterpret_cast<uintptr_t>(r.ExceptionAddress);
  if (auto* hook = g_fault_hook.load(std::memory_order_relaxed)) hook(sig, s->address);
  send_to_land(*e->ContextRecord);
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Ends every armed pass that has run past its deadline, four times a second.
[[noreturn]] void watchdog() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::lock_guard lock(g_mu);
    for (Slot* s : *g_slots) {
      if (!s->armed.load()) continue;
      const int64_t now = now_ns();
      if (double(now - s->started_ns) < 1e9 * s->deadline->load(std::memory_order_relaxed)) continue;
      if (SuspendThread(s->thread) == DWORD(-1)) continue;
      // The pass may have ended between the test and the suspension.
      CONTEXT c{};
      c.ContextFlags = CONTEXT_CONTROL;
      if (s->armed.exchange(false)) {
        if (GetThreadContext(s->thread, &c)) {
          s->signal = 0;
          s->ended_ns = now;
          send_to_land(c);
          SetThreadContext(s->thread, &c);
        } else {
          s->armed.store(true); // try again at the next tick
        }
      }
      ResumeThread(s->thread);
    }
  }
}

// No allocation and no lock here: the heap may be what broke, and a fault
// inside the filter must not come back to it (that recursion overflows the
// stack instead of ending the process). The first crashing thread reports.
LONG WINAPI on_unhandled(EXCEPTION_POINTERS* e) {
  static std::atomic<bool> once{false};
  if (!once.exchange(true)) {
    const EXCEPTION_RECORD& r = *e->ExceptionRecord;
    const char* sig = nullptr;
    switch (signal_of(r.ExceptionCode)) {
    case kSigSegv:
      sig = " (SIGSEGV)";
      break;
    case kSigBus:
      sig = " (SIGBUS)";
      break;
    case kSigIll:
      sig = " (SIGILL)";
      break;
    case kSigFpe:
      sig = " (SIGFPE)";
      break;
    default:
      sig = "";
    }
    char text[160];
    const int n =
        std::snprintf(text, sizeof text, "kxstress: crashed: exception 0x%08lx%s at %p, outside a checked pass\n",
                      static_cast<unsigned long>(r.ExceptionCode), sig, r.ExceptionAddress);
    DWORD written = 0;
    if (n > 0)
      WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, DWORD(std::min<int>(n, sizeof text - 1)), &written, nullptr);
  }
  TerminateProcess(GetCurrentProcess(), 1); // kxstress(1): a failure
  return EXCEPTION_EXECUTE_HANDLER;
}

void install() {
  AddVectoredExceptionHandler(1, on_exception);
  std::thread(watchdog).detach();
}

// At load: a crash anywhere, before or after the first pass, ends with a
// failure. No error dialog either (the machine may be unattended).
const bool g_filter = [] {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(on_unhandled);
  return true;
}();

} // namespace

bool guard_supported() { return true; }

Trap guarded(const std::function<void()>& pass, const std::atomic<double>& deadline_seconds) {
  static std::once_flag once;
  std::call_once(once, install);
  if (g_tls == TLS_OUT_OF_INDEXES) {
    pass(); // no slot: unguarded, as before
    return {};
  }
  if (this_slot() == nullptr) {
    auto* s = new Slot;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &s->thread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    std::lock_guard lock(g_mu);
    g_slots->push_back(s);
    TlsSetValue(g_tls, s);
  }
  Slot& s = *this_slot();
  s.signal = 0;
  s.address = 0;
  s.deadline = &deadline_seconds;
  const uint32_t csr = _mm_getcsr(); // a pass sets its own; a jump skips its restore
  Trap trap;
  s.started_ns = now_ns();
  if (__builtin_setjmp(s.jump) == 0) {
    s.armed.store(true);
    pass();
    if (s.armed.exchange(false)) return trap;
    // Ended just as it returned: the handler or the watchdog is sending it
    // to land(); wait there rather than return under it.
    for (;;) Sleep(INFINITE);
  }
  _mm_setcsr(csr);
  trap.kind = s.signal != 0 ? TrapKind::Crash : TrapKind::Hang;
  trap.signal = s.signal;
  trap.address = s.address;
  if (trap.kind == TrapKind::Hang) trap.seconds = double(s.ended_ns - s.started_ns) / 1e9;
  return trap;
}

void set_fault_hook(void (*hook)(int, uint64_t)) { g_fault_hook.store(hook); }

std::string signal_name(int signal) {
  switch (signal) {
  case kSigSegv:
    return "SIGSEGV";
  case kSigBus:
    return "SIGBUS";
  case kSigIll:
    return "SIGILL";
  case kSigFpe:
    return "SIGFPE";
  default:
    return fmt::format("signal {}", signal);
  }
}

} // namespace kxstress
