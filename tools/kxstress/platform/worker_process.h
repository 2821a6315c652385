// The worker process, as the platform makes it: memory shared with it,
// mapped before it starts; starting it (on Linux a fork of this process,
// without exec); watching it and ending it; and what the system recorded
// about its end (an OOM kill). On Windows there is none yet:
// workers_supported() is false and the commands run in-process.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kxstress::platform {

bool workers_supported();

// Zeroed memory shared with every worker started afterwards; null when the
// system refuses it. Never unmapped (the process ends first).
void* map_shared(size_t bytes);

// A file only this process and its workers hold (an unlinked memfd), for
// the worker's final summary; -1 when none can be made.
int scratch_file();
// Writes all of `text` at the start of `fd`, truncating the rest.
bool rewrite_file(int fd, const std::string& text);
// Reads at most `limit` bytes from the start of `fd` ("" when it holds more).
std::string read_file(int fd, size_t limit);

// Starts `body` in a worker: its exit code is the worker's. The worker ends
// with the supervisor (a kill of the supervisor kills it too), ignores the
// interrupt signals (the supervisor asks it to stop through the journal),
// and leaves without running exit handlers. Returns the worker's id, or -1
// with `error` set.
long start_worker(const std::function<int()>& body, std::string& error);

// In the worker: `beat` every `interval_ms`, from a timer signal (SIGALRM),
// not a thread: it beats while the process runs, and stops with it.
void start_heartbeat(void (*beat)(), unsigned interval_ms);

struct WorkerEnd {
  bool ended = false;
  bool exited = false; // else killed by `signal`
  int code = 0, signal = 0;
};
// What a signal that ended a worker says: a fault the processor raised
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT), SIGKILL, or
// something else.
enum class SignalKind { Fault, Kill, Other };
SignalKind signal_kind(int signal);

// Without waiting: whether the worker has ended, and how.
WorkerEnd poll_worker(long id);
// SIGKILL, then waits for it.
WorkerEnd kill_worker(long id);

// The worker's scheduler state: 'T' stopped by a signal, 't' held by a
// debugger, 'R', 'S', 'D', ...; 0 when unknown.
char worker_state(long id);
// Its resident memory in bytes, 0 when unknown.
uint64_t worker_resident_bytes(long id);

// OOM kills the system has recorded so far: this process's memory cgroup
// (v2 memory.events, v1 memory.oom_control) and the machine (/proc/vmstat).
// Rising between the start and the end of a worker: the OOM killer ran.
uint64_t oom_kills();

} // namespace kxstress::platform
