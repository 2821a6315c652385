// The journal: what a worker process knows, written as it goes into memory
// it shares with the supervisor that started it, so that the verdict
// outlives the worker. One fixed layout, versioned, with no pointers: the
// supervisor maps it before the fork and reads it while the worker runs and
// after it died. Every field has one writer at a time (a CPU's slot: the
// thread pinned to that CPU; a finding: the thread that reserved it), and
// every update is a lock-free atomic store, so a worker that dies at any
// instruction leaves each field old or new, never torn. A slot's pass in
// progress has several fields and a sequence count around them (odd while
// they change). The reader trusts nothing: a worker that scribbled over the
// journal gives wrong numbers at worst, never an index or a length that is
// used unchecked (supervise/journal_reader.h).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kxstress {

struct Failure;

namespace journal {

constexpr uint64_t kMagic = 0x4C4E524A5358424Bull; // "KBXSJRNL"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kMaxCpus = 1024;    // slots; CPUs beyond them are not journaled
constexpr uint32_t kMaxChecks = 96;    // per-check pass counts per CPU
constexpr uint32_t kMaxFindings = 512; // findings kept in full; the rest only counted
constexpr uint32_t kNameBytes = 32;
constexpr uint32_t kNoSeed = UINT32_MAX;
constexpr uint32_t kMaxShared = 4; // coherence partners kept per finding

using U32 = std::atomic<uint32_t>;
using U64 = std::atomic<uint64_t>;
static_assert(U32::is_always_lock_free && U64::is_always_lock_free);

// One CPU: the pass in progress (under `seq`), and its counts.
struct alignas(64) Cpu {
  U32 seq;         // even: the pass fields below are whole; odd: being written
  U32 cpu;         // the CPU number, set before the worker starts
  U32 check;       // the check in progress, index + 1 into Header::names; 0: none
  U32 seed;        // its seed, kNoSeed until drawn (or for a check without seeds)
  U64 started_ns;  // CLOCK_MONOTONIC when it began
  U64 deadline_ms; // how long the in-process guard lets it run
  U64 passes, wrong, rounds_passed, rounds_failed;
  U32 faulted; // a fault signal the guard took on this CPU's thread (0: none)
  U32 pad;
  U64 fault_address;        // and where
  U32 by_check[kMaxChecks]; // passes judged per check
};

// One finding, as made: `state` is 0 while free, 1 once reserved, 2 once
// written in full (the reader takes only 2).
struct alignas(64) Finding {
  U32 state;
  U32 cpu, check, seed;        // check: index + 1; seed: kNoSeed for none
  U32 digest_bits, checkpoint; // checkpoint: UINT32_MAX for none
  U32 trap, signal;            // trap: 0 none, 1 crash, 2 hang
  U32 shared_count, shared[kMaxShared];
  U32 memory_from; // the memory word's writer + 1; 0: the thread's own share
  U32 has_memory;
  U64 round, expected, actual, memory_mismatches, fault_address;
  U64 seconds_us, hang_us, unix_us; // since the command began; the hang's length; UTC
  U64 memory_address, memory_expected, memory_actual, memory_physical;
};

struct Header {
  U64 magic;
  U32 version, size; // size: sizeof(Journal), for a reader of another build
  U32 cpus;          // slots in use
  U32 checks;        // names in use
  U64 heartbeat_ns;  // CLOCK_MONOTONIC of the worker's last beat
  U64 beats;
  U32 stop;     // set by the supervisor: the worker ends its work and reports
  U32 finished; // set by the worker once its final summary is written
  U32 worker_pid;
  U32 workers;                        // workers started on this journal
  U64 findings;                       // reserved so far (may exceed kMaxFindings: counted only)
  U64 memory_bytes;                   // the memory check's buffers the worker holds
  char names[kMaxChecks][kNameBytes]; // the checks, written before the fork
};

struct Journal {
  Header head;
  Cpu cpus[kMaxCpus];
  Finding findings[kMaxFindings];
};

// The supervisor, before the first fork: a fresh journal in `j` for these
// CPUs and checks (names longer than kNameBytes - 1 are cut).
void init(Journal& j, const std::vector<unsigned>& cpus, const std::vector<std::string>& checks);

// The worker: from here on its passes, findings, rounds and beats go to `j`
// (null: nowhere, as in a process without a supervisor).
void attach(Journal* j);
Journal* attached();

// The worker's writers; each does nothing when no journal is attached or the
// CPU or the check is not in it. begin_pass and end_pass bracket one pass on
// the calling thread (the guard's fault hook then marks its slot).
void begin_pass(unsigned cpu, const std::string& check, double deadline_seconds);
void seed_drawn(unsigned seed); // the calling thread's pass in progress
void end_pass(unsigned cpu);
void counted(unsigned cpu, const std::string& check, bool wrong);
void found(const Failure& f);
void round_ended(unsigned cpu, bool failed);
void beat();
void memory_held(uint64_t bytes);
// Async-signal-safe: a fault signal the processor raised on the calling
// thread, marked on the slot of the CPU it runs on.
void fault_seen(int signal, uint64_t address);

// The supervisor's stop request, as the worker polls it.
bool stop_requested();

uint64_t monotonic_ns();

} // namespace journal
} // namespace kxstress
