/*
 * Writes a worker's progress into shared memory with atomic stores, so that another process can
 * read it while the worker runs or after it has died. init lays out the memory; attach then sets
 * the one process-wide pointer that the writers go through, and while it is null they write
 * nothing. A pass is bracketed by begin_pass and end_pass, which find the CPU's slot and change
 * its fields under a sequence count. Findings go to an array instead, each in an entry reserved
 * through a shared counter.
 */
#include "run/journal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#ifndef _WIN32
#  include <sched.h>
#endif

#include "run/judge.h"

namespace kxstress::journal {
namespace {

constexpr auto R = std::memory_order_relaxed;

Journal* g_journal = nullptr;
// The calling thread's slot while it runs a pass: the fault hook and
// seed_drawn write there without a lookup.
thread_local Cpu* t_slot = nullptr;

Cpu* slot_of(unsigned cpu) {
  Journal* j = g_journal;
  if (j == nullptr) return nullptr;
  const uint32_t n = std::min(j->head.cpus.load(R), kMaxCpus);
  for (uint32_t i = 0; i < n; ++i)
    if (j->cpus[i].cpu.load(R) == cpu) return &j->cpus[i];
  return nullptr;
}

// Returns the position plus one, so that 0 can mean unknown; the third name gives 3. The journal
// pointer is not tested here, so callers make sure first that one is attached. The comparison
// stops at 31 bytes because init cut the names there.
uint32_t index_of(const std::string& check) {
  Journal* j = g_journal;
  const uint32_t n = std::min(j->head.checks.load(R), kMaxChecks);
  for (uint32_t i = 0; i < n; ++i)
    if (std::strncmp(j->head.names[i], check.c_str(), kNameBytes - 1) == 0) return i + 1;
  return 0;
}

// The writer's side of the slot's sequence count. The fields between open
// and close are stored with release (F), so a reader that acquires a new
// field value also sees the odd count stored before it: no fence needed
// (and ThreadSanitizer models none).
constexpr auto F = std::memory_order_release;
// A load and a store do in place of an atomic increment because a slot has one writer at a time.
// From 6, open gives 7 and close gives 8; a reader that meets an odd or changed count knows its
// copy may be mixed.
void open(Cpu& s) { s.seq.store(s.seq.load(R) + 1, R); }
void close(Cpu& s) { s.seq.store(s.seq.load(R) + 1, std::memory_order_release); }

} // namespace

uint64_t monotonic_ns() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void init(Journal& j, const std::vector<unsigned>& cpus, const std::vector<std::string>& checks) {
  std::memset(static_cast<void*>(&j), 0, sizeof j);
  j.head.version.store(kVersion, R);
  j.head.size.store(sizeof(Journal), R);
  const size_t n = std::min<size_t>(cpus.size(), kMaxCpus);
  for (size_t i = 0; i < n; ++i) {
    j.cpus[i].cpu.store(cpus[i], R);
    j.cpus[i].seed.store(kNoSeed, R);
  }
  j.head.cpus.store(uint32_t(n), R);
  const size_t k = std::min<size_t>(checks.size(), kMaxChecks);
  // At most 31 bytes are copied, so the last byte keeps the zero from memset and the name stays
  // terminated.
  for (size_t i = 0; i < k; ++i) std::strncpy(j.head.names[i], checks[i].c_str(), kNameBytes - 1);
  j.head.checks.store(uint32_t(k), R);
  j.head.heartbeat_ns.store(monotonic_ns(), R);
  // Stored last and with release: a reader that acquires the magic value also sees the finished
  // header and slots.
  j.head.magic.store(kMagic, std::memory_order_release);
}

void attach(Journal* j) { g_journal = j; }
Journal* attached() { return g_journal; }

void begin_pass(unsigned cpu, const std::string& check, double deadline_seconds) {
  Cpu* s = slot_of(cpu);
  // Set even when null, so that seed_drawn drops the seed of a pass on a CPU without a slot and
  // does not write to an earlier one.
  t_slot = s;
  if (s == nullptr) return;
  open(*s);
  s->check.store(index_of(check), F);
  s->seed.store(kNoSeed, F);
  s->started_ns.store(monotonic_ns(), F);
  s->deadline_ms.store(uint64_t(std::clamp(deadline_seconds, 0.0, 1e9) * 1000), F);
  s->faulted.store(0, F);
  close(*s);
}

void seed_drawn(unsigned seed) {
  Cpu* s = t_slot;
  if (s == nullptr) return;
  open(*s);
  s->seed.store(seed, F);
  close(*s);
}

void end_pass(unsigned cpu) {
  t_slot = nullptr;
  Cpu* s = slot_of(cpu);
  if (s == nullptr) return;
  open(*s);
  s->check.store(0, F);
  s->seed.store(kNoSeed, F);
  close(*s);
}

// Found by the CPU the thread is pinned to, not through the thread's own
// data: a pass that wrote past its stack may have overwritten that.
void fault_seen(int signal, uint64_t address) {
#ifndef _WIN32
  const int cpu = sched_getcpu();
  if (cpu < 0) return;
  if (Cpu* s = slot_of(unsigned(cpu))) {
    // The address goes first and the signal follows with release, so whoever acquires the new
    // signal also sees its address.
    s->fault_address.store(address, R);
    s->faulted.store(uint32_t(signal), std::memory_order_release);
  }
#else
  (void)signal, (void)address;
#endif
}

void counted(unsigned cpu, const std::string& check, bool wrong) {
  Cpu* s = slot_of(cpu);
  if (s == nullptr) return;
  s->passes.fetch_add(1, R);
  if (wrong) s->wrong.fetch_add(1, R);
  if (const uint32_t i = index_of(check); i != 0) s->by_check[i - 1].fetch_add(1, R);
}

void found(const Failure& f) {
  Journal* j = g_journal;
  if (j == nullptr) return;
  // The increment hands each caller its own entry without a lock. Entries 0 to 511 are written; a
  // caller that gets 512 or more leaves only its count behind.
  const uint64_t at = j->head.findings.fetch_add(1, std::memory_order_acq_rel);
  if (at >= kMaxFindings) return;
  Finding& d = j->findings[at];
  d.state.store(1, R);
  d.cpu.store(f.cpu, R);
  d.check.store(index_of(f.check), R);
  d.seed.store(f.seed ? *f.seed : kNoSeed, R);
  d.digest_bits.store(f.digest_bits, R);
  d.checkpoint.store(f.checkpoint ? *f.checkpoint : UINT32_MAX, R);
  d.trap.store(uint32_t(f.trap.kind), R);
  d.signal.store(uint32_t(f.trap.signal), R);
  d.fault_address.store(f.trap.address, R);
  d.hang_us.store(uint64_t(std::max(0.0, f.trap.seconds) * 1e6), R);
  const size_t shared = std::min<size_t>(f.shared_with.size(), kMaxShared);
  for (size_t i = 0; i < shared; ++i) d.shared[i].store(f.shared_with[i], R);
  d.shared_count.store(uint32_t(shared), R);
  d.round.store(f.round, R);
  d.expected.store(f.expected, R);
  d.actual.store(f.actual, R);
  d.memory_mismatches.store(f.memory_mismatches, R);
  d.has_memory.store(f.memory ? 1 : 0, R);
  if (f.memory) {
    d.memory_address.store(f.memory->address, R);
    d.memory_expected.store(f.memory->expected, R);
    d.memory_actual.store(f.memory->actual, R);
    d.memory_physical.store(f.memory->physical, R);
    d.memory_from.store(uint32_t(f.memory->written_by + 1), R);
  }
  d.seconds_us.store(uint64_t(std::max(0.0, f.seconds) * 1e6), R);
  const auto unix_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  d.unix_us.store(uint64_t(unix_us.count()), R);
  // Release makes the fields above visible to a reader that acquires 2; a worker that dies before
  // this line leaves the entry at 1, marked as incomplete.
  d.state.store(2, std::memory_order_release);
}

void round_ended(unsigned cpu, bool failed) {
  if (Cpu* s = slot_of(cpu)) (failed ? s->rounds_failed : s->rounds_passed).fetch_add(1, std::memory_order_release);
}

void beat() {
  if (Journal* j = g_journal) {
    j->head.heartbeat_ns.store(monotonic_ns(), std::memory_order_release);
    j->head.beats.fetch_add(1, R);
  }
}

void memory_held(uint64_t bytes) {
  if (Journal* j = g_journal) j->head.memory_bytes.store(bytes, R);
}

bool stop_requested() {
  Journal* j = g_journal;
  return j != nullptr && j->head.stop.load(std::memory_order_acquire) != 0;
}

} // namespace kxstress::journal
