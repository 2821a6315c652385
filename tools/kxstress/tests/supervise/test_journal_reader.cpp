// The journal as the supervisor reads it: what the worker's writers put
// there comes back whole, and a journal a worker scribbled over gives
// bounded, checked values, never an index or a count used unchecked, and
// never a loop that does not end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "run/journal.h"
#include "run/judge.h"
#include "supervise/handover.h"
#include "supervise/journal_reader.h"

namespace kxstress {
namespace {

std::vector<Check> checks_named(std::initializer_list<const char*> names) {
  std::vector<Check> out;
  for (const char* n : names) {
    Check c;
    c.name = n;
    out.push_back(c);
  }
  return out;
}

// The journal::begin_pass, counted and found calls below take no journal argument; they write to
// whichever one was attached last. A test therefore holds one of these for as long as it writes,
// and passes *j to the reader explicitly.
struct Attached {
  std::unique_ptr<journal::Journal> j = std::make_unique<journal::Journal>();
  Attached(const std::vector<unsigned>& cpus, const std::vector<Check>& checks) {
    std::vector<std::string> names;
    for (const Check& c : checks) names.push_back(c.name);
    journal::init(*j, cpus, names);
    journal::attach(j.get());
  }
  // A destructor body runs before the members are destroyed, so the writers lose their pointer
  // while j still exists. Without this they would keep the address of a freed journal.
  ~Attached() { journal::attach(nullptr); }
};

TEST(Journal, WhatTheWorkerWroteComesBack) {
  const std::vector<unsigned> cpus{3, 7};
  const auto checks = checks_named({"sse2", "memory", "x87"});
  Attached a(cpus, checks);
  // This pass on CPU 7 stays open until end_pass(7) further down. The seed that follows names no
  // CPU, yet must turn up in this pass.
  journal::begin_pass(7, "x87", 5.0);
  journal::seed_drawn(11);
  // Three calls for CPU 3 give runs 3, with sse2 at 1 and memory at 2. The one call with true and
  // the finding filed below describe the same wrong answer, so wrong_answers must be 1, not 2.
  journal::counted(3, "sse2", false);
  journal::counted(3, "memory", true);
  journal::counted(3, "memory", false);
  journal::round_ended(3, true);
  Failure f;
  f.cpu = 3;
  f.check = "memory";
  f.seed = 4;
  f.round = 2;
  f.expected = 0x1234;
  f.actual = 0x1235;
  f.shared_with = {7};
  f.memory = check::MemoryMismatch{0x7000, 0xaa, 0xab, 0, 7};
  journal::found(f);

  // One timestamp serves both reads, so the second can come back empty only because end_pass ran,
  // not because time moved on.
  const auto now = journal::monotonic_ns();
  const auto in = supervise::passes_in_progress(*a.j, cpus, checks, now);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].cpu, 7u);
  EXPECT_EQ(in[0].check, "x87");
  EXPECT_EQ(in[0].seed, 11u);
  EXPECT_DOUBLE_EQ(in[0].deadline, 5.0);
  journal::end_pass(7);
  EXPECT_TRUE(supervise::passes_in_progress(*a.j, cpus, checks, now).empty());

  const RunOutcome o = supervise::journal_outcome(*a.j, cpus, checks);
  ASSERT_EQ(o.threads.size(), 2u);
  EXPECT_EQ(o.threads[0].cpu, 3u);
  EXPECT_EQ(o.threads[0].runs, 3u);
  EXPECT_EQ(o.threads[0].rounds_failed, 1u);
  EXPECT_EQ(o.threads[0].checks.at("memory"), 2u);
  EXPECT_EQ(o.threads[0].checks.at("sse2"), 1u);
  // CPU 7 began and ended a pass but counted nothing. The map is built from counted results, and a
  // check with none gets no entry rather than a zero.
  EXPECT_TRUE(o.threads[1].checks.empty());
  EXPECT_EQ(o.wrong_answers, 1u);
  ASSERT_EQ(o.failures.size(), 1u);
  const Failure& g = o.failures[0];
  EXPECT_EQ(g.cpu, 3u);
  EXPECT_EQ(g.check, "memory");
  EXPECT_EQ(g.seed, 4u);
  EXPECT_EQ(g.round, 2u);
  // 0x1235 ^ 0x1234 is 1: the two values must still differ in just the lowest bit.
  EXPECT_EQ(g.actual ^ g.expected, 1u);
  EXPECT_EQ(g.shared_with, std::vector<unsigned>{7});
  ASSERT_TRUE(g.memory);
  EXPECT_EQ(g.memory->written_by, 7);
  EXPECT_EQ(g.memory->address, 0x7000u);
  // CPU 3 has ended one round, yet the answer is 0: the slowest CPU decides.
  EXPECT_EQ(supervise::rounds_done(*a.j, cpus), 0u); // CPU 7 finished none
}

// Random bytes, all ones, and a whole header over garbage: every value read
// is one the supervisor knows, and every read ends.
TEST(Journal, AScribbledJournalGivesOnlyCheckedValues) {
  const std::vector<unsigned> cpus{0, 1, 2};
  const auto checks = checks_named({"sse2", "memory"});
  auto j = std::make_unique<journal::Journal>();
  auto* bytes = reinterpret_cast<unsigned char*>(j.get());
  // The fixed seed makes a failing trial repeatable, while each trial draws fresh bytes from the
  // same stream.
  std::mt19937_64 rng(7);
  // Trial 0 is all ones, 1 and 2 are random bytes, and 3 to 5 are random bytes under a valid
  // header.
  for (int trial = 0; trial < 6; ++trial) {
    if (trial == 0)
      std::memset(bytes, 0xff, sizeof(journal::Journal));
    else
      for (size_t i = 0; i < sizeof(journal::Journal); ++i) bytes[i] = static_cast<unsigned char>(rng());
    if (trial >= 3) { // a whole header, slots and findings as garbage that names the right CPUs
      j->head.magic = journal::kMagic;
      j->head.version = journal::kVersion;
      j->head.size = sizeof(journal::Journal);
      // The check number is 1, 2 and 3 in trials 3, 4 and 5. Only two checks exist, so 3 is out of
      // range and must not be used as an index.
      for (size_t i = 0; i < cpus.size(); ++i) j->cpus[i].cpu = cpus[i], j->cpus[i].check = 1 + (trial % 3);
      for (auto& f : j->findings) f.state = 2;
      // Trial 4 claims the largest possible number of findings; the reader must cap it at
      // kMaxFindings instead of looping that far.
      j->head.findings = trial == 4 ? UINT64_MAX : 17;
    }
    // Set after the fill so that it holds in every trial. No writer runs here, so a reader that
    // waited for the value to change would hang the test.
    for (auto& s : j->cpus) s.seq = 1; // a count that never settles
    const auto in = supervise::passes_in_progress(*j, cpus, checks, journal::monotonic_ns());
    EXPECT_LE(in.size(), cpus.size());
    for (const auto& p : in) EXPECT_TRUE(p.check == "sse2" || p.check == "memory") << p.check;
    const RunOutcome o = supervise::journal_outcome(*j, cpus, checks);
    // Damaged slots may drop passes and findings, but each CPU asked for still gets its thread
    // entry.
    EXPECT_EQ(o.threads.size(), cpus.size());
    EXPECT_LE(o.failures.size(), journal::kMaxFindings);
    for (const Failure& f : o.failures) {
      EXPECT_LT(f.cpu, 3u);
      EXPECT_TRUE(f.check == "sse2" || f.check == "memory");
      EXPECT_TRUE(f.digest_bits == 32 || f.digest_bits == 64);
      EXPECT_LE(f.shared_with.size(), journal::kMaxShared);
      for (unsigned c : f.shared_with) EXPECT_LT(c, 3u);
      // A negative written_by names no CPU and may pass; anything else must be a CPU from the
      // list.
      if (f.memory && f.memory->written_by >= 0) {
        EXPECT_LT(f.memory->written_by, 3);
      }
    }
    for (const ThreadResult& t : o.threads)
      for (const auto& [name, n] : t.checks) EXPECT_TRUE(name == "sse2" || name == "memory") << name;
    if (trial < 3) {
      EXPECT_TRUE(o.failures.empty()); // no whole header: no findings trusted
    }
  }
}

TEST(Handover, ComesBackWholeAndRefusesWhatDoesNotFit) {
  supervise::Handover h;
  h.outcome.command = "verify";
  h.outcome.problem(kResource, "cannot write the metrics");
  // Both a failure and a resource problem are now present. The exit code must be kFailed, so the
  // failure outranks the resource problem, which still shows in conditions.
  h.outcome.conditions.failed = true;
  h.outcome.report = {{"exit_code", 1}, {"failures", nlohmann::json::array()}};
  h.summary = "verify FAILED\n";
  h.summary_resource = "verify FAILED (resource)\n";
  const auto back = supervise::parse_handover(supervise::handover_text(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->outcome.command, "verify");
  EXPECT_EQ(back->outcome.exit_code(), kFailed);
  EXPECT_TRUE(back->outcome.conditions.resource);
  ASSERT_EQ(back->outcome.problems.size(), 1u);
  EXPECT_EQ(back->outcome.problems[0].second, "cannot write the metrics");
  EXPECT_EQ(back->outcome.report, h.outcome.report);
  EXPECT_EQ(back->summary_resource, h.summary_resource);
  // In order: no text, cut-off JSON, an array at the top, conditions as a number, a problem entry
  // that is not a code and text pair, and a report that is not an object. Each must give an empty
  // result; an exception would also fail the test.
  for (const char* bad : {"", "{", "[]", "{\"conditions\": 1, \"problems\": [], \"report\": {}}",
                          "{\"conditions\": {}, \"problems\": [[1]], \"report\": {}}",
                          "{\"conditions\": {}, \"problems\": [], \"report\": 7}"})
    EXPECT_FALSE(supervise::parse_handover(bad)) << bad;
}

} // namespace
} // namespace kxstress
