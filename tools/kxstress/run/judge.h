// Judging against references. Every check is a deterministic pass whose
// digest a correct processor always gives: the checked workloads' pinned
// digests and the library's pinned warm-up answers. A CPU is wrong when its
// digest differs from the reference, whether it ran alone or beside others;
// how many CPUs agree is kept only as extra evidence and never names a CPU.
//
// The state is counters per CPU and per check plus the failures (the first
// few per CPU and check in full), so a week-long run on hundreds of CPUs
// stays within a few MiB.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "check/outcome.h"
#include "platform/machine.h"

namespace kxstress {

// A pass that went wrong, as the report names it.
struct Failure {
  unsigned cpu = 0;
  std::string check;
  unsigned digest_bits = 64;
  uint64_t round = 0;
  double seconds = 0; // since the start of the command
  std::string time;   // UTC, ISO 8601
  uint64_t expected = 0, actual = 0;
  std::optional<unsigned> checkpoint;
  std::optional<unsigned> seed;   // catalogue checks: rerun with verify --check NAME --seed N
  std::string rule = "reference"; // what judged it: the reference, or agreement (across CPUs, repeated passes)
  uint64_t memory_mismatches = 0;
  std::optional<check::MemoryMismatch> memory; // the first bad word
  unsigned retests = 0, reproduced = 0;        // filled in by retest()
  std::vector<unsigned> shared_with;           // coherence: the other CPUs that shared the lines
  // Coherence across CPUs: a wrong pass is its group's, never one CPU's on
  // the group's word. The retests run each member with another partner (a
  // CPU whose passes were right) or alone: "named" when they went wrong on
  // exactly one member (cpu is then that one, shared_with the others),
  // "not split" when they could not tell. `group`: the CPUs of the pass as
  // recorded, the CPU it ran for first; `split_by`: "with CPU 13 as
  // partner", "alone".
  std::vector<unsigned> group;
  std::string split, split_by;
  std::string condition; // screen: what it ran under ("idle", "heat", "steps")
  std::string threads;   // screen: "alone" or "together" when the core's threads ran both ways, else ""
  Trap trap;             // a crash or a hang instead of an answer
};

// How one CPU did on one check, or over all its checks.
struct Tally {
  uint64_t passes = 0, wrong = 0;
};

// Extra evidence per check: how many passes gave the reference and how many
// gave something else, and how many CPUs were always right or ever wrong.
struct Vote {
  uint64_t agree = 0, disagree = 0;
  unsigned cpus_right = 0, cpus_wrong = 0;
  unsigned undecided = 0; // checks judged by agreement: seeds without a clear majority
};

class Judge {
public:
  // Failures kept in full per CPU and check; later ones are only counted.
  static constexpr unsigned kFailuresKept = 8;

  // One guarded pass of `c` on the calling thread, or, once `c` crashed or
  // hung on `cpu`, none (ran false): that check never runs there again.
  PassOutcome pass(unsigned cpu, const Check& c) const;
  bool barred(unsigned cpu, const std::string& check) const;
  // Never runs `check` on `cpu` (it crashed or hung there in an earlier worker).
  void bar(unsigned cpu, const std::string& check);

  // Judges one pass against its check's reference; true when it was wrong
  // (a crash or a hang is wrong, and bars the check on that CPU).
  bool record(unsigned cpu, const Check& c, const PassOutcome& p, uint64_t round, double seconds);
  // Counts one round of a CPU; `failed` when any of its passes was wrong.
  void end_round(unsigned cpu, bool failed);

  std::vector<Failure> failures() const;
  uint64_t wrong_answers() const; // every wrong pass, kept in full or not
  uint64_t passes() const;
  Tally of(unsigned cpu) const;
  Tally of(unsigned cpu, const std::string& check) const;
  std::pair<unsigned, unsigned> rounds_of(unsigned cpu) const; // passed, failed
  std::map<std::string, Vote> votes() const;
  std::vector<std::pair<unsigned, std::string>> failed_checks() const; // CPU and check, each once
  // Sets the retest outcome on every kept failure of one CPU and check.
  void set_retest(unsigned cpu, const std::string& check, unsigned retests, unsigned reproduced);
  // Sets what splitting a failing coherence group (its CPUs, sorted) found
  // on every kept failure of that group: `named` the one member its retests
  // named (nullopt: not split), with `retests` and `reproduced` of it.
  // The wrong passes of the group move to the member named, in the tallies
  // of `check` and of the CPUs.
  void set_split(const std::string& check, const std::vector<unsigned>& group, std::optional<unsigned> named,
                 const std::string& by, unsigned retests, unsigned reproduced);
  std::vector<unsigned> cpus() const; // every CPU that recorded a pass

  // Judges the passes of the checks without a reference, once, at the end:
  // a CPU whose passes of one seed gave different digests is wrong (a
  // correct CPU repeats itself); a CPU whose digest differs from a clear
  // majority of the CPUs (more than half of them, at least two, and more
  // than any other digest) is wrong. A tie or no clear majority names no
  // CPU: it is counted in undecided(). Returns the wrong answers found.
  unsigned judge_agreement();
  std::vector<std::string> undecided() const; // "check seed N: why", once each

private:
  struct PerCheck {
    Tally tally;
    std::map<std::vector<unsigned>, uint64_t> wrong_by_group; // across CPUs: wrong passes per group (sorted)
    unsigned kept = 0;
    bool barred = false;
  };
  struct PerCpu {
    std::map<std::string, PerCheck> checks;
    Tally all;
    unsigned rounds_passed = 0, rounds_failed = 0;
  };
  mutable std::mutex mu_;
  std::map<unsigned, PerCpu> cpus_;
  std::map<std::string, Vote> votes_;
  std::vector<Failure> failures_;
  uint64_t wrong_ = 0, passes_ = 0;
  // Checks judged by agreement: check, seed, CPU -> digest -> passes.
  std::map<std::string, std::map<unsigned, std::map<unsigned, std::map<uint64_t, uint64_t>>>> samples_;
  std::vector<std::string> undecided_;
};

// True when the pass disagrees with the reference (digest, checkpoint or
// memory read-back), or crashed or hung.
bool is_wrong(const Check& c, const PassOutcome& p);

// One pass of `c` on the calling thread under the guard: a fault signal or
// an overrun of its deadline comes back as the outcome's trap.
PassOutcome guarded_pass(const Check& c, unsigned cpu);

// How long a pass of `check` may take before it is a hang: 20 times the
// fastest pass of it this process has seen, at least kHangFloorSeconds;
// kFirstPassSeconds before one has completed.
constexpr double kHangFactor = 20, kHangFloorSeconds = 5, kFirstPassSeconds = 120;
double pass_deadline(const std::string& check);

// One round on the calling thread: every check once, each judged. Returns
// how many were wrong. A stop request ends it after the current pass.
unsigned check_round(Judge& s, const std::vector<Check>& checks, unsigned cpu, uint64_t round, double seconds);

// Runs `check` `times` more times on the calling thread; how many were wrong.
unsigned retest(const Check& check, unsigned cpu, unsigned times);

// Retests every CPU and check that failed, each on a thread pinned to its
// CPU, and records the reproduction rate on the failures. A coherence pass
// that went wrong across CPUs is split instead: each member of its group
// runs `times` passes of the same seed with a partner whose passes were
// right (among `referees` and the CPUs `s` judged, up to two of them), and
// failing that alone, until one member is named or the group cannot be split.
// Returns "" or why a retesting thread could not start (the others still ran).
std::string retest_failures(const Machine& m, Judge& s, const std::vector<Check>& checks, unsigned times,
                            const std::vector<unsigned>& referees = {});

std::string utc_now();

// Every pass judged in this process, per CPU, as a series samples it while
// the command runs: passes, wrong ones, check rounds, and the work of the
// timed passes with their time, in all and per check.
struct Work {
  uint64_t units = 0; // results the digest folds in, or bytes for the memory check
  double seconds = 0;
};
struct CpuWork {
  uint64_t passes = 0, wrong = 0, rounds = 0;
  Work vector, memory;
  std::map<std::string, Work> by_check;
};
std::map<unsigned, CpuWork> work_so_far();

// The work between two tallies of one CPU: results per second and
// GB/s (nullopt where no such pass was timed in between), each check's own
// rate (units a second), and the ratio to the median CPU once compared.
struct Throughput {
  std::optional<double> results_per_s, gb_per_s;
  std::map<std::string, double> per_check;
  std::optional<double> ratio_to_median;
};
Throughput throughput_between(const CpuWork& before, const CpuWork& after);

// Each CPU's rate against the median CPU's, check by check (CPUs that ran
// different checks compare only on the same ones), as the geometric mean of
// those ratios; nullopt for a CPU with no timed pass.
std::vector<std::optional<double>> ratios_to_median(const std::vector<const Throughput*>& cpus);

} // namespace kxstress
