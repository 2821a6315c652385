/*
 * Rebuilds a worker's state from the shared journal: the passes running now, how far the rounds
 * have come, and the outcome of the run. Entry i of the caller's CPU list belongs to slot i of the
 * journal, and per-CPU reads go through slot, which checks that pairing. Check numbers are stored
 * one higher than their index, so the caller's list must keep the order the journal was set up
 * with. The journal can change while it is read, hence the atomic loads and, for a pass in
 * progress, the sequence count.
 */
#include "supervise/journal_reader.h"

#include <algorithm>

#include "base/utc_time.h"

namespace kxstress::supervise {
namespace {

constexpr auto R = std::memory_order_relaxed;

// The slot of cpus[i], or null when its CPU number is not that one.
const journal::Cpu* slot(const journal::Journal& j, const std::vector<unsigned>& cpus, size_t i) {
  // The bound is tested first, as cpus may hold more entries than the journal has slots.
  if (i >= journal::kMaxCpus || j.cpus[i].cpu.load(R) != cpus[i]) return nullptr;
  return &j.cpus[i];
}

// Index + 1 into `checks` as the journal holds it: the name, or "".
std::string check_name(uint32_t index, const std::vector<Check>& checks) {
  // Checks past kMaxChecks have no name here. Index 0 means none: with three checks, 1 to 3 name
  // them, and 0 or 4 gives "".
  const size_t n = std::min<size_t>(checks.size(), journal::kMaxChecks);
  return index >= 1 && index <= n ? checks[index - 1].name : std::string();
}

bool known_cpu(uint32_t cpu, const std::vector<unsigned>& cpus) {
  return std::find(cpus.begin(), cpus.end(), cpu) != cpus.end();
}

} // namespace

bool journal_whole(const journal::Journal& j) {
  return j.head.magic.load(std::memory_order_acquire) == journal::kMagic &&
         j.head.version.load(R) == journal::kVersion && j.head.size.load(R) == sizeof(journal::Journal);
}

std::vector<PassInProgress> passes_in_progress(const journal::Journal& j, const std::vector<unsigned>& cpus,
                                               const std::vector<Check>& checks, uint64_t now_ns) {
  std::vector<PassInProgress> out;
  for (size_t i = 0; i < cpus.size(); ++i) {
    const journal::Cpu* s = slot(j, cpus, i);
    if (s == nullptr) continue;
    uint32_t check = 0, seed = 0, faulted = 0;
    uint64_t started = 0, deadline = 0;
    // A few tries for a whole view; a count left odd (the worker died
    // between its stores, or scribbled) gives the fields as they are.
    for (int tries = 0; tries < 64; ++tries) {
      // Even means no write is under way, and the same count after the fields means none began
      // meanwhile: 6 before and 6 after is a whole view, while 6 and then 8, or an odd count, is
      // read again.
      const uint32_t before = s->seq.load(std::memory_order_acquire);
      // Acquire loads: the count read after them is no older than they are.
      constexpr auto A = std::memory_order_acquire;
      check = s->check.load(A), seed = s->seed.load(A), started = s->started_ns.load(A);
      deadline = s->deadline_ms.load(A);
      if ((before & 1) == 0 && s->seq.load(R) == before) break;
    }
    faulted = s->faulted.load(std::memory_order_acquire);
    const uint64_t fault_address = s->fault_address.load(R);
    const std::string name = check_name(check, checks);
    // Check number 0, or one out of range, means there is no pass to report for this CPU.
    if (name.empty()) continue;
    PassInProgress p;
    p.cpu = cpus[i];
    p.check = name;
    if (seed != journal::kNoSeed) p.seed = seed;
    // A start of 0 or later than now_ns gives 0 seconds; the plain unsigned difference could wrap
    // to a huge time and look like an overrun deadline.
    p.seconds = started != 0 && now_ns > started ? double(now_ns - started) / 1e9 : 0;
    p.deadline = double(deadline) / 1e3;
    p.faulted = int(faulted);
    p.fault_address = fault_address;
    out.push_back(std::move(p));
  }
  return out;
}

unsigned rounds_done(const journal::Journal& j, const std::vector<unsigned>& cpus) {
  // UINT64_MAX means no CPU was looked at and becomes 0 at the end.
  uint64_t fewest = UINT64_MAX;
  for (size_t i = 0; i < cpus.size(); ++i) {
    const journal::Cpu* s = slot(j, cpus, i);
    // Failed rounds are complete too: CPUs at 5 passed, 3 passed with 1 failed, and 6 passed give
    // 4. A slot that cannot be read counts as 0 and holds the result there.
    const uint64_t n = s == nullptr ? 0 : s->rounds_passed.load(R) + s->rounds_failed.load(R);
    fewest = std::min(fewest, n);
  }
  return fewest == UINT64_MAX ? 0 : unsigned(std::min<uint64_t>(fewest, UINT32_MAX));
}

RunOutcome journal_outcome(const journal::Journal& j, const std::vector<unsigned>& cpus,
                           const std::vector<Check>& checks) {
  RunOutcome o;
  o.started = true;
  o.checks = checks;
  const bool whole = journal_whole(j);
  for (size_t i = 0; i < cpus.size(); ++i) {
    ThreadResult t;
    t.cpu = cpus[i];
    // With a damaged header each CPU still gets its entry, but with zero counts.
    const journal::Cpu* s = whole ? slot(j, cpus, i) : nullptr;
    if (s != nullptr) {
      t.runs = s->passes.load(R);
      t.rounds_passed = unsigned(std::min<uint64_t>(s->rounds_passed.load(R), UINT32_MAX));
      t.rounds_failed = unsigned(std::min<uint64_t>(s->rounds_failed.load(R), UINT32_MAX));
      for (size_t k = 0; k < checks.size() && k < journal::kMaxChecks; ++k)
        if (const uint32_t n = s->by_check[k].load(R); n != 0) t.checks[checks[k].name] = n;
      o.wrong_answers += s->wrong.load(R);
    }
    o.threads.push_back(std::move(t));
  }
  if (!whole) return o;
  // Capped, so that a counter beyond kMaxFindings cannot lead the loop past the array.
  const uint64_t reserved = std::min<uint64_t>(j.head.findings.load(std::memory_order_acquire), journal::kMaxFindings);
  for (uint64_t at = 0; at < reserved; ++at) {
    const journal::Finding& d = j.findings[at];
    if (d.state.load(std::memory_order_acquire) != 2) continue; // reserved, never finished
    Failure f;
    f.cpu = d.cpu.load(R);
    f.check = check_name(d.check.load(R), checks);
    if (!known_cpu(f.cpu, cpus) || f.check.empty()) continue;
    f.digest_bits = d.digest_bits.load(R) == 32 ? 32 : 64;
    if (const uint32_t seed = d.seed.load(R); seed != journal::kNoSeed) f.seed = seed;
    if (const uint32_t k = d.checkpoint.load(R); k != UINT32_MAX) f.checkpoint = k;
    const uint32_t trap = d.trap.load(R);
    f.trap.kind = trap == 1 ? TrapKind::Crash : trap == 2 ? TrapKind::Hang : TrapKind::None;
    f.trap.signal = int(d.signal.load(R) & 0xff);
    f.trap.address = d.fault_address.load(R);
    f.trap.seconds = double(d.hang_us.load(R)) / 1e6;
    const uint32_t shared = std::min(d.shared_count.load(R), journal::kMaxShared);
    for (uint32_t k = 0; k < shared; ++k)
      if (const uint32_t c = d.shared[k].load(R); known_cpu(c, cpus)) f.shared_with.push_back(c);
    f.round = d.round.load(R);
    f.expected = d.expected.load(R);
    f.actual = d.actual.load(R);
    f.memory_mismatches = d.memory_mismatches.load(R);
    if (d.has_memory.load(R) == 1) {
      check::MemoryMismatch m{d.memory_address.load(R), d.memory_expected.load(R), d.memory_actual.load(R),
                              d.memory_physical.load(R), -1};
      // Stored as the CPU number + 1, with 0 for unknown: 5 means CPU 4. A number not in cpus
      // leaves written_by at -1.
      const uint32_t from = d.memory_from.load(R);
      if (from != 0 && known_cpu(from - 1, cpus)) m.written_by = int(from - 1);
      f.memory = m;
    }
    f.seconds = double(d.seconds_us.load(R)) / 1e6;
    f.time = fleet::format_utc(double(d.unix_us.load(R)) / 1e6);
    o.failures.push_back(std::move(f));
  }
  // The total is never less than the findings listed, even where a CPU's own counter could not be
  // read.
  o.wrong_answers = std::max<uint64_t>(o.wrong_answers, o.failures.size());
  return o;
}

} // namespace kxstress::supervise
