/*
 * Runs a body of work in a forked child and lets the parent watch, end and measure it. Shared
 * memory and the summary file have to be made before start_worker, because the child gets both by
 * inheriting them through fork. The child runs the body and leaves by _exit; the parent learns of
 * the end from waitpid, through poll_worker or kill_worker, and end_of turns the status into a
 * WorkerEnd. State, memory and OOM figures are parsed from /proc and cgroup text, where 0 stands
 * for whatever could not be read.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "platform/worker_process.h"

namespace kxstress::platform {
namespace {

// The first line of `path` that starts with `key` and a blank: its number.
uint64_t counter(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  // The blank after the key keeps "oom_kill" from matching "oom_kill_disable" in
  // memory.oom_control. strtoull skips further blanks and stops at a unit, so "VmRSS:   1234 kB"
  // gives 1234. A file that cannot be opened yields no lines and reads as 0, like a missing key.
  while (std::getline(in, line))
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        (line[key.size()] == ' ' || line[key.size()] == '\t'))
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  return 0;
}

std::atomic<void (*)()> g_beat{nullptr};

// Runs in signal context, possibly in the middle of a malloc or a print, so the beat function must
// keep to async-signal-safe work such as atomic stores.
void on_alarm(int) {
  if (auto* beat = g_beat.load(std::memory_order_relaxed)) beat();
}

// Check `exited` before `code`: a worker ended by SIGKILL has code 0 and signal 9, while one that
// returned 3 has code 3 and signal 0.
WorkerEnd end_of(int status) {
  WorkerEnd e;
  e.ended = true;
  e.exited = WIFEXITED(status);
  e.code = e.exited ? WEXITSTATUS(status) : 0;
  e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return e;
}

} // namespace

bool workers_supported() { return true; }

void* map_shared(size_t bytes) {
  // MAP_SHARED makes the worker's writes visible here after the fork; a private mapping would be
  // copied on the first write. mmap reports failure as MAP_FAILED, not as null.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// MFD_CLOEXEC closes the descriptor on exec only, so a forked worker still has it.
int scratch_file() { return memfd_create("kxstress-summary", MFD_CLOEXEC); }

bool rewrite_file(int fd, const std::string& text) {
  if (ftruncate(fd, 0) != 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    // The explicit offset matters: parent and worker share one file position after the fork. A
    // short write goes on from `done`.
    const ssize_t n = pwrite(fd, text.data() + done, text.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

std::string read_file(int fd, size_t limit) {
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size <= 0 || uint64_t(size) > limit) return {};
  std::string text(size_t(size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = pread(fd, text.data() + done, text.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes before the expected end means that the file shrank after its size was taken; the
    // partial text is dropped.
    if (n <= 0) return {};
    done += size_t(n);
  }
  return text;
}

long start_worker(const std::function<int()>& body, std::string& error) {
  // What stdio holds now would be written twice, by both processes.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    error = fmt::format("cannot start the worker process: {}", std::strerror(errno));
    return -1;
  }
  if (pid > 0) return pid;
  // The worker. It must not outlive the supervisor, nor take the signals
  // meant for it: a Ctrl-C reaches the whole process group.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after the prctl. One that died between fork
  // and prctl shows as a changed parent id. The signal is tied to the thread that forked, so that
  // thread has to outlive the worker.
  if (getppid() != parent) _exit(127);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &ignore, nullptr);
  int code = 127;
  // An exception must not leave this function in the child: it would unwind into the supervisor's
  // own callers and run them a second time.
  try {
    code = body();
  } catch (...) {
    code = 127;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // No exit handlers, no static destructors: threads that a crashed pass
  // left behind may still hold what they would free.
  _exit(code);
}

void start_heartbeat(void (*beat)(), unsigned interval_ms) {
  // Stored before the handler and the timer are set up, so that the first alarm already finds it.
  g_beat.store(beat);
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  itimerval t{};
  // tv_usec must stay below a million, hence the split: 1500 ms becomes 1 s and 500000 us. An
  // interval of 0 leaves the timer disarmed.
  t.it_value.tv_usec = t.it_interval.tv_usec = suseconds_t(interval_ms % 1000) * 1000;
  t.it_value.tv_sec = t.it_interval.tv_sec = time_t(interval_ms / 1000);
  setitimer(ITIMER_REAL, &t, nullptr);
}

SignalKind signal_kind(int sig) {
  switch (sig) {
  case SIGSEGV:
  case SIGBUS:
  case SIGILL:
  case SIGFPE:
  case SIGTRAP:
  case SIGSYS:
  case SIGABRT:
    return SignalKind::Fault;
  case SIGKILL:
    return SignalKind::Kill;
  default:
    return SignalKind::Other;
  }
}

WorkerEnd poll_worker(long id) {
  int status = 0;
  // waitpid returns 0 while the worker runs, which gives the default WorkerEnd. The real status is
  // handed out once; a later call lands in the ECHILD case and reports SIGKILL, so the caller has
  // to keep the first answer.
  const pid_t r = waitpid(pid_t(id), &status, WNOHANG);
  if (r == pid_t(id)) return end_of(status);
  if (r < 0 && errno == ECHILD) { // reaped already, or never ours
    WorkerEnd e;
    e.ended = true;
    e.signal = SIGKILL;
    return e;
  }
  return {};
}

WorkerEnd kill_worker(long id) {
  // A worker that exited before this signal but was not yet waited for still reports its own exit
  // code below.
  kill(pid_t(id), SIGKILL);
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_t(id), &status, 0);
    if (r == pid_t(id)) return end_of(status);
    if (r < 0 && errno != EINTR) {
      WorkerEnd e;
      e.ended = true;
      e.signal = SIGKILL;
      return e;
    }
  }
}

char worker_state(long id) {
  std::ifstream in(fmt::format("/proc/{}/stat", id));
  std::string text;
  std::getline(in, text);
  // pid (comm) S ...: the comm may hold blanks and parentheses.
  const size_t close = text.rfind(')');
  // The fields after the name hold no parenthesis, so the last ')' closes it: "42 (a) b) R 1"
  // gives 'R'. An unreadable file leaves the text empty and gives 0.
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

uint64_t worker_resident_bytes(long id) { return counter(fmt::format("/proc/{}/status", id), "VmRSS:") * 1024; }

uint64_t oom_kills() {
  // One kill may be counted both here and in the cgroup, so only a rise in the sum has a meaning,
  // not its size.
  uint64_t n = counter("/proc/vmstat", "oom_kill");
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // "0::/path" (v2) or "N:memory:/path" (v1).
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (path.find("..") != std::string::npos) continue;
    if (controllers.empty())
      n += counter("/sys/fs/cgroup" + path + "/memory.events", "oom_kill");
    else if (controllers == "memory")
      n += counter("/sys/fs/cgroup/memory" + path + "/memory.oom_control", "oom_kill");
  }
  return n;
}

} // namespace kxstress::platform
