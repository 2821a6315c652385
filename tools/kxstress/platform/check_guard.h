// Guarded passes: a check that raises SIGSEGV, SIGBUS, SIGILL or SIGFPE, or
// that has not returned by its deadline, is ended on its own thread and
// reported as a crash or a hang of that CPU, instead of ending the process
// or holding it forever. A faulty core crashes or hangs code as often as it
// miscomputes, so either is a finding on the CPU that ran the pass.
//
// The faulting or hung thread leaves the pass through a signal handler that
// runs on the thread's alternate signal stack and jumps back to where the
// pass began (siglongjmp). Nothing the pass held is unwound: the caller
// discards its result and never runs that check on that thread's CPU again.
// Linux only; on Windows guarded() runs the pass as it is.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace kxstress {

enum class TrapKind : uint8_t { None, Crash, Hang };

struct Trap {
  TrapKind kind = TrapKind::None;
  int signal = 0;       // crash: the signal
  uint64_t address = 0; // crash: the faulting address (si_addr)
  double seconds = 0;   // hang: how long the pass had run when it was ended
};

// Whether this build can end a crashed or hung pass.
bool guard_supported();

// Runs `pass` on the calling thread. A fault signal raised by this thread
// while it runs, or `deadline_seconds` passing since it began, ends it at
// once; the returned trap says which. The deadline is read again as the
// pass goes on (another thread's pass may set the usual time meanwhile).
// Faults outside a guarded pass keep their usual effect (the process dies
// as it would have).
Trap guarded(const std::function<void()>& pass, const std::atomic<double>& deadline_seconds);

// Called (async-signal-safe) on the faulting thread when a guarded pass takes
// a fault signal, before the guard jumps back: the worker's journal notes the
// CPU even when the jump itself cannot finish.
void set_fault_hook(void (*hook)(int signal, uint64_t address));

// "SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE", or "signal N".
std::string signal_name(int signal);

} // namespace kxstress
