// Windows: no worker process yet (it would be CreateProcess, a file mapping
// and a job object); the commands run in-process and nothing here is called.
#include "platform/worker_process.h"

namespace kxstress::platform {

bool workers_supported() { return false; }
void* map_shared(size_t) { return nullptr; }
int scratch_file() { return -1; }
bool rewrite_file(int, const std::string&) { return false; }
std::string read_file(int, size_t) { return {}; }
long start_worker(const std::function<int()>&, std::string& error) {
  error = "no worker processes on Windows";
  return -1;
}
void start_heartbeat(void (*)(), unsigned) {}
SignalKind signal_kind(int) { return SignalKind::Other; }
WorkerEnd poll_worker(long) { return {true, true, 0, 0}; }
WorkerEnd kill_worker(long) { return {true, true, 0, 0}; }
char worker_state(long) { return 0; }
uint64_t worker_resident_bytes(long) { return 0; }
uint64_t oom_kills() { return 0; }

} // namespace kxstress::platform
