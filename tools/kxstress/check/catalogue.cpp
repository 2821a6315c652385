#include "check/catalogue.h"

#include <kx.h>

#include <chrono>
#include <memory>

#include "check/warmup.h"

namespace kxstress {
namespace {

// The memory pass's buffer, one per thread, allocated on first use and
// returned when the thread ends or the size changes.
struct Scratch {
  void* p = nullptr;
  uint64_t bytes = 0;
  ~Scratch() { KX_FreeBuffer(p); }
  void* get() {
    if (p != nullptr && bytes != check::memory_bytes()) KX_FreeBuffer(p), p = nullptr;
    if (p == nullptr) p = KX_AllocBuffer(bytes = check::memory_bytes());
    return p;
  }
};

PassOutcome checked_pass(const check::Info& info, unsigned cpu) {
  PassOutcome p;
  void* scratch = nullptr;
  if (info.kind == check::Kind::Memory) {
    thread_local Scratch buffer;
    scratch = buffer.get();
    if (scratch == nullptr) return p.ran = false, p; // no memory: the pass cannot run, nothing to judge
  }
  // Null in what ships; in kxstress_inject, what KXSTRESS_INJECT asked for.
  const check::Fault* fault = check::injected_fault(info.kind, cpu);
  const auto t0 = std::chrono::steady_clock::now();
  const check::Result r = check::run(info.kind, scratch, fault);
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  p.float_results = check::float_results(info.kind);
  p.bytes = check::bytes_moved(info.kind);
  p.ran = r.ran;
  p.digest = r.digest;
  for (unsigned i = 0; i < check::kCheckpoints; ++i)
    if (r.checkpoints[i] != info.reference_checkpoints[i]) {
      p.first_bad_checkpoint = i;
      break;
    }
  p.memory_mismatches = r.memory_mismatches;
  p.memory = r.memory;
  return p;
}

} // namespace

std::vector<Check> screening_checks(const std::vector<Workload>& supported) {
  std::vector<Check> out;
  for (const check::Info& info : check::all())
    if (check::supported(info.kind))
      out.push_back({info.name, info.reference, 64, [&info](unsigned cpu) { return checked_pass(info, cpu); }});
  for (Check& c : warmup_checks(supported)) out.push_back(std::move(c));
  return out;
}

} // namespace kxstress
