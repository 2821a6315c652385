/*
 * Runs checks under a guard, decides whether each pass was right, and keeps the tallies and
 * failures for a report. check_round drives one round on a CPU: Judge::pass runs a check through
 * guarded_pass, and Judge::record judges the outcome and files it. Checks judged by agreement are
 * only sampled there; judge_agreement compares the samples at the end. retest_failures runs failed
 * checks again and writes the results back into the kept failures. Work totals and pass deadlines
 * are process-wide, each behind a mutex of its own, while verdicts sit in the Judge under mu_.
 */
#include "run/judge.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "run/interrupt.h"
#include "run/journal.h"
#include "run/thread_start.h"

namespace kxstress {

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", buf, ms);
}

namespace {

struct WorkBoard {
  std::mutex mu;
  std::map<unsigned, CpuWork> cpus;
};

WorkBoard& board() {
  static WorkBoard b;
  return b;
}

// A pass with no time or no work still adds to passes and wrong, but not to the totals the rates
// come from. Bytes win over float results: a pass with both goes to memory, and its by_check entry
// is in bytes too.
void count_work(unsigned cpu, const Check& c, const PassOutcome& p, bool wrong) {
  WorkBoard& b = board();
  std::lock_guard lock(b.mu);
  CpuWork& w = b.cpus[cpu];
  ++w.passes;
  w.wrong += wrong;
  if (p.seconds <= 0 || (p.float_results == 0 && p.bytes == 0)) return;
  Work& kind = p.bytes != 0 ? w.memory : w.vector;
  Work& check = w.by_check[c.name];
  const uint64_t units = p.bytes != 0 ? p.bytes : p.float_results;
  kind.units += units, kind.seconds += p.seconds;
  check.units += units, check.seconds += p.seconds;
}

// Needs at least one value, since the indexing below has nothing to read in an empty vector. It
// sorts its own copy; 1, 3, 10, 20 gives (3 + 10) / 2 = 6.5.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

std::map<unsigned, CpuWork> work_so_far() {
  WorkBoard& b = board();
  std::lock_guard lock(b.mu);
  return b.cpus;
}

// The totals only grow, so the difference of two snapshots is the work in between: 4e9 more bytes
// over 2 more seconds give 2 GB/s. before must be the earlier one. Where no time was added there
// is no rate, and the field or the check is left unset.
Throughput throughput_between(const CpuWork& before, const CpuWork& after) {
  Throughput t;
  auto rate = [](const Work& b, const Work& a) -> std::optional<double> {
    const double s = a.seconds - b.seconds;
    if (s <= 0) return std::nullopt;
    return double(a.units - b.units) / s;
  };
  t.results_per_s = rate(before.vector, after.vector);
  if (const auto bytes = rate(before.memory, after.memory)) t.gb_per_s = *bytes / 1e9;
  for (const auto& [name, a] : after.by_check) {
    const auto it = before.by_check.find(name);
    if (const auto r = rate(it == before.by_check.end() ? Work{} : it->second, a)) t.per_check[name] = *r;
  }
  return t;
}

// Rates of different checks have different scales, so each is divided by that check's median over
// the CPUs and the ratios are combined as a geometric mean. Twice the median on one check and half
// on another gives exp((log 2 + log 0.5) / 2) = 1. Results keep the order of the input; a CPU with
// no usable rate gets nullopt.
std::vector<std::optional<double>> ratios_to_median(const std::vector<const Throughput*>& cpus) {
  std::map<std::string, std::vector<double>> rates;
  for (const Throughput* t : cpus)
    for (const auto& [name, r] : t->per_check) rates[name].push_back(r);
  std::map<std::string, double> median;
  for (auto& [name, v] : rates) median[name] = median_of(v);
  std::vector<std::optional<double>> out;
  for (const Throughput* t : cpus) {
    double log_sum = 0;
    unsigned n = 0;
    for (const auto& [name, r] : t->per_check)
      if (const double m = median[name]; m > 0 && r > 0) log_sum += std::log(r / m), ++n;
    out.push_back(n == 0 ? std::nullopt : std::optional(std::exp(log_sum / n)));
  }
  return out;
}

// The same rule serves the first verdict in record and the later retests. A pass that did not run
// is never wrong. The pass's own expected digest, if it has one, takes the place of the check's
// reference, and a bad checkpoint or a memory mismatch makes even a matching digest wrong.
bool is_wrong(const Check& c, const PassOutcome& p) {
  if (p.trap.kind != TrapKind::None) return p.ran; // a crash or a hang, whatever the rule
  if (c.by_agreement) return false;                // judged at the end, by judge_agreement()
  return p.ran && (p.digest != p.expected.value_or(c.reference) || p.first_bad_checkpoint || p.memory_mismatches != 0);
}

namespace {

// The fastest completed pass of each check and the deadline it gives (at
// a stable address: the guard reads it while a pass runs).
struct Timing {
  // Seconds, or seconds per byte for a pass of varying size; 0 means none has completed yet.
  double fastest = 0;
  std::atomic<double> deadline{kFirstPassSeconds};
};
struct Timings {
  std::mutex mu;
  std::map<std::string, Timing> of;
};
Timings& timings() {
  static Timings t;
  return t;
}
Timing& timing(const std::string& check) {
  Timings& t = timings();
  std::lock_guard lock(t.mu);
  return t.of[check];
}

} // namespace

double pass_deadline(const std::string& check) { return timing(check).deadline.load(); }

PassOutcome guarded_pass(const Check& c, unsigned cpu) {
  // Filled in on the heap: a pass ended part way may leave it half written,
  // so it is then kept, never freed nor read.
  auto* out = new PassOutcome;
  const auto t0 = std::chrono::steady_clock::now();
  Timing& t = timing(c.name);
  journal::begin_pass(cpu, c.name, t.deadline.load());
  const Trap trap = guarded([&] { *out = c.run(cpu); }, t.deadline);
  journal::end_pass(cpu);
  if (trap.kind != TrapKind::None) {
    static std::mutex mu;
    static std::vector<PassOutcome*>* abandoned = new std::vector<PassOutcome*>;
    std::lock_guard lock(mu);
    abandoned->push_back(out);
    PassOutcome p;
    p.trap = trap;
    return p;
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (out->ran) {
    // A pass whose work varies (the memory check's) is timed per byte
    // moved, its deadline for the most it may move.
    const bool sized = out->bytes != 0 && out->most_bytes != 0;
    // If no pass was faster, 1e9 of at most 4e9 bytes in 2 s gives 2e-9 s per byte, hence 8 s for
    // the largest pass. That times kHangFactor is the deadline, unless kHangFloorSeconds is
    // longer.
    const double per = sized ? took / double(out->bytes) : took;
    const double most = sized ? double(out->most_bytes) : 1.0;
    std::lock_guard lock(timings().mu);
    if (t.fastest == 0 || per < t.fastest) t.fastest = per;
    t.deadline.store(std::max(kHangFloorSeconds, kHangFactor * t.fastest * most));
  }
  PassOutcome p = std::move(*out);
  delete out;
  return p;
}

// A barred check comes back with ran false, which record ignores, so neither tallies nor votes
// change.
PassOutcome Judge::pass(unsigned cpu, const Check& c) const {
  if (barred(cpu, c.name)) {
    PassOutcome none;
    none.ran = false;
    return none;
  }
  return guarded_pass(c, cpu);
}

bool Judge::barred(unsigned cpu, const std::string& check) const {
  std::lock_guard lock(mu_);
  const auto it = cpus_.find(cpu);
  if (it == cpus_.end()) return false;
  const auto k = it->second.checks.find(check);
  return k != it->second.checks.end() && k->second.barred;
}

void Judge::bar(unsigned cpu, const std::string& check) {
  std::lock_guard lock(mu_);
  cpus_[cpu].checks[check].barred = true;
}

// Files one pass and returns whether it is already known to be wrong; a by-agreement pass returns
// false here even if judge_agreement later faults it. The work board is updated before mu_ is
// taken, so those two mutexes are not nested.
bool Judge::record(unsigned cpu, const Check& c, const PassOutcome& p, uint64_t round, double seconds) {
  if (!p.ran) return false;
  const bool wrong = is_wrong(c, p);
  count_work(cpu, c, p, wrong);
  journal::counted(cpu, c.name, wrong);
  std::lock_guard lock(mu_);
  PerCpu& pc = cpus_[cpu];
  PerCheck& k = pc.checks[c.name];
  ++k.tally.passes, ++pc.all.passes, ++passes_;
  Vote& v = votes_[c.name];
  if (c.by_agreement && p.trap.kind == TrapKind::None) {
    // Keyed by check, seed, CPU and digest, with the number of passes as the value. Seeds are kept
    // apart because only digests of the same seed are compared; a pass without one goes under 0.
    ++samples_[c.name][p.seed.value_or(0)][cpu][p.digest];
    return false;
  }
  // The vote looks at the digest alone. A pass with the right digest but a bad checkpoint counts
  // as agreeing here and still as wrong below.
  ++(p.trap.kind == TrapKind::None && p.digest == p.expected.value_or(c.reference) ? v.agree : v.disagree);
  if (!wrong) return false;
  ++k.tally.wrong, ++pc.all.wrong, ++wrong_;
  if (!p.shared_with.empty() && p.trap.kind == TrapKind::None) {
    // Sorted, the group has one key whichever member records it: CPU 5 sharing with 2 and CPU 2
    // sharing with 5 both give {2, 5}. set_split later uses these counts to move the blame to one
    // member.
    std::vector<unsigned> group = p.shared_with;
    group.push_back(cpu);
    std::sort(group.begin(), group.end());
    ++k.wrong_by_group[group];
  }
  if (p.trap.kind != TrapKind::None) k.barred = true;
  if (k.kept < kFailuresKept) {
    ++k.kept;
    Failure f;
    f.cpu = cpu;
    f.check = c.name;
    f.digest_bits = c.digest_bits;
    f.round = round;
    f.seconds = seconds;
    f.time = utc_now();
    f.expected = p.expected.value_or(c.reference);
    f.seed = p.seed;
    f.actual = p.digest;
    f.checkpoint = p.first_bad_checkpoint;
    f.memory_mismatches = p.memory_mismatches;
    if (!p.memory.empty()) f.memory = p.memory.front();
    f.shared_with = p.shared_with;
    f.trap = p.trap;
    journal::found(f);
    failures_.push_back(std::move(f));
  }
  return true;
}

void Judge::end_round(unsigned cpu, bool failed) {
  {
    // An inner scope, so that the board's mutex is released before mu_ is taken, as in record.
    WorkBoard& b = board();
    std::lock_guard lock(b.mu);
    ++b.cpus[cpu].rounds;
  }
  journal::round_ended(cpu, failed);
  std::lock_guard lock(mu_);
  PerCpu& pc = cpus_[cpu];
  ++(failed ? pc.rounds_failed : pc.rounds_passed);
}

std::vector<Failure> Judge::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

uint64_t Judge::wrong_answers() const {
  std::lock_guard lock(mu_);
  return wrong_;
}

uint64_t Judge::passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

Tally Judge::of(unsigned cpu) const {
  std::lock_guard lock(mu_);
  const auto it = cpus_.find(cpu);
  return it == cpus_.end() ? Tally{} : it->second.all;
}

Tally Judge::of(unsigned cpu, const std::string& check) const {
  std::lock_guard lock(mu_);
  const auto it = cpus_.find(cpu);
  if (it == cpus_.end()) return {};
  const auto k = it->second.checks.find(check);
  return k == it->second.checks.end() ? Tally{} : k->second.tally;
}

std::pair<unsigned, unsigned> Judge::rounds_of(unsigned cpu) const {
  std::lock_guard lock(mu_);
  const auto it = cpus_.find(cpu);
  return it == cpus_.end() ? std::pair{0u, 0u} : std::pair{it->second.rounds_passed, it->second.rounds_failed};
}

// The CPU counts are added to a copy on each call. Repeated calls therefore do not add up, and
// wrong passes moved by set_split show in the next result.
std::map<std::string, Vote> Judge::votes() const {
  std::lock_guard lock(mu_);
  std::map<std::string, Vote> out = votes_;
  for (const auto& [cpu, pc] : cpus_)
    for (const auto& [name, k] : pc.checks) ++(k.tally.wrong != 0 ? out[name].cpus_wrong : out[name].cpus_right);
  return out;
}

std::vector<std::pair<unsigned, std::string>> Judge::failed_checks() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<unsigned, std::string>> out;
  for (const auto& [cpu, pc] : cpus_)
    for (const auto& [name, k] : pc.checks)
      if (k.tally.wrong != 0) out.emplace_back(cpu, name);
  return out;
}

void Judge::set_retest(unsigned cpu, const std::string& check, unsigned retests, unsigned reproduced) {
  std::lock_guard lock(mu_);
  for (Failure& f : failures_)
    if (f.cpu == cpu && f.check == check) f.retests = retests, f.reproduced = reproduced;
}

// Stores how a group's retests came out and, if one member is named, moves the blame to it. group
// must be sorted, as it is compared with the sorted keys made in record. If CPU 2 holds 3 wrong
// passes for {2, 5} and 5 is named, 2 loses 3 and 5 gains 3; wrong_ stays as it is because the sum
// is the same.
void Judge::set_split(const std::string& check, const std::vector<unsigned>& group, std::optional<unsigned> named,
                      const std::string& by, unsigned retests, unsigned reproduced) {
  std::lock_guard lock(mu_);
  if (named)
    for (unsigned cpu : group) {
      if (cpu == *named || cpus_.count(cpu) == 0) continue;
      PerCpu& from = cpus_[cpu];
      PerCheck& k = from.checks[check];
      // Taking the count and leaving 0 means that a second call for the same group moves nothing.
      const uint64_t n = std::exchange(k.wrong_by_group[group], 0);
      k.tally.wrong -= n, from.all.wrong -= n;
      PerCpu& to = cpus_[*named];
      to.checks[check].tally.wrong += n, to.all.wrong += n;
    }
  for (Failure& f : failures_) {
    if (f.check != check || f.shared_with.empty() || !f.split.empty()) continue;
    std::vector<unsigned> members = f.shared_with;
    members.push_back(f.cpu);
    std::sort(members.begin(), members.end());
    if (members != group) continue;
    // Saved before cpu and shared_with change, with the recording CPU first. A failure of CPU 2
    // shared with 5 keeps group {2, 5}, while naming 5 turns it into cpu 5 shared with 2.
    f.group = {f.cpu};
    f.group.insert(f.group.end(), f.shared_with.begin(), f.shared_with.end());
    f.split = named ? "named" : "not split";
    f.split_by = by;
    f.retests = retests, f.reproduced = reproduced;
    if (named) {
      f.cpu = *named;
      f.shared_with.clear();
      for (unsigned c : group)
        if (c != *named) f.shared_with.push_back(c);
    }
  }
}

std::vector<unsigned> Judge::cpus() const {
  std::lock_guard lock(mu_);
  std::vector<unsigned> out;
  for (const auto& [cpu, pc] : cpus_) out.push_back(cpu);
  return out;
}

// Judges the collected samples in two steps: first each CPU against itself, then the
// self-consistent CPUs against one another. Call it when the passes are done, because it compares
// only what has been collected so far and then clears it. The result counts deviating digests, not
// passes.
unsigned Judge::judge_agreement() {
  std::lock_guard lock(mu_);
  unsigned found = 0;
  std::set<unsigned> moved; // CPUs one of whose passed rounds now counts as failed
  // Runs with mu_ already held, so it must not call methods that lock it. It is called once per
  // deviating digest: one seen in three passes adds 1 to the tallies.
  auto name = [&](unsigned cpu, const std::string& check, unsigned seed, uint64_t expected, uint64_t actual,
                  std::string rule) {
    PerCpu& pc = cpus_[cpu];
    PerCheck& k = pc.checks[check];
    ++k.tally.wrong, ++pc.all.wrong, ++wrong_, ++found;
    // The samples do not say which round they came from, so a CPU gives up one passed round at
    // most, and none if it has none, which keeps the unsigned count from wrapping.
    if (moved.insert(cpu).second && pc.rounds_passed > 0) --pc.rounds_passed, ++pc.rounds_failed;
    if (k.kept >= kFailuresKept) return;
    ++k.kept;
    Failure f;
    f.cpu = cpu;
    f.check = check;
    f.time = utc_now();
    f.expected = expected;
    f.actual = actual;
    f.seed = seed;
    f.rule = std::move(rule);
    failures_.push_back(std::move(f));
  };
  for (auto& [check, seeds] : samples_) {
    Vote& v = votes_[check];
    for (auto& [seed, by_cpu] : seeds) {
      // Across repeated passes: every digest but the CPU's most frequent is wrong.
      std::map<uint64_t, unsigned> cpus_giving; // consistent CPUs only
      for (auto& [cpu, digests] : by_cpu) {
        // Only a strictly larger count replaces the choice, so on a tie the numerically lowest
        // digest is taken as expected: with 10 and 20 seen twice each, 20 is named.
        auto most = digests.begin();
        for (auto it = digests.begin(); it != digests.end(); ++it)
          if (it->second > most->second) most = it;
        if (digests.size() > 1) {
          for (auto& [digest, n] : digests)
            if (digest != most->first) name(cpu, check, seed, most->first, digest, "agreement across repeated passes");
          // A CPU that contradicts itself has been dealt with and gets no vote in the comparison
          // across CPUs.
          continue;
        }
        ++cpus_giving[most->first];
      }
      // Across CPUs: a clear majority names the others.
      unsigned total = 0, top = 0, second = 0;
      uint64_t majority = 0;
      for (auto& [digest, n] : cpus_giving) {
        total += n;
        if (n > top)
          second = top, top = n, majority = digest;
        else if (n > second)
          second = n;
      }
      if (cpus_giving.size() <= 1) {
        v.agree += total;
        continue;
      }
      // More than half must agree. Three against one is enough, since 6 > 4; two against two is
      // not, since 4 > 4 is false, and then no CPU is blamed.
      if (top >= 2 && 2 * top > total && top > second) {
        for (auto& [cpu, digests] : by_cpu)
          if (digests.size() == 1 && digests.begin()->first != majority)
            name(cpu, check, seed, majority, digests.begin()->first,
                 fmt::format("agreement across CPUs: {} of {} gave the expected digest", top, total));
        v.agree += top, v.disagree += total - top;
      } else {
        ++v.undecided;
        undecided_.push_back(fmt::format("{} seed {}: {} CPUs gave {} digests, no clear majority; no CPU named", check,
                                         seed, total, cpus_giving.size()));
      }
    }
  }
  samples_.clear();
  return found;
}

std::vector<std::string> Judge::undecided() const {
  std::lock_guard lock(mu_);
  return undecided_;
}

// Runs the checks in turn on one CPU and records each at once, so a stop part way keeps what has
// already been judged. By-agreement passes without a crash or hang add nothing to the result,
// their verdict being still open.
unsigned check_round(Judge& s, const std::vector<Check>& checks, unsigned cpu, uint64_t round, double seconds) {
  unsigned wrong = 0;
  for (const Check& c : checks) {
    // A stop waits for one pass, not a whole round; the cut round is not
    // counted (a wrong answer in it is kept).
    if (interrupt_requested()) return wrong;
    if (s.record(cpu, c, s.pass(cpu, c), round, seconds)) ++wrong;
  }
  s.end_round(cpu, wrong != 0);
  return wrong;
}

// Goes straight to guarded_pass and leaves tallies, votes and samples alone, so a retest does not
// count as a pass of the run. After a crash or hang it ends early, with fewer than `times` passes
// made.
unsigned retest(const Check& check, unsigned cpu, unsigned times) {
  unsigned wrong = 0;
  for (unsigned i = 0; i < times; ++i) {
    const PassOutcome p = guarded_pass(check, cpu);
    wrong += is_wrong(check, p) ? 1 : 0;
    if (p.trap.kind != TrapKind::None) return wrong; // never again on this CPU
  }
  return wrong;
}

namespace {

// `times` passes of the coherence check's seed `seed` on a thread pinned to
// `cpu`, its lines shared with `partners`: how many went wrong ("" or why
// the thread could not start in `error`).
unsigned coherence_retest(const Machine& m, const Check& check, unsigned cpu, const std::vector<unsigned>& partners,
                          unsigned seed, unsigned times, std::string& error) {
  // The copy fixes the partners and the seed so that retest can run it like an ordinary check. Its
  // references stay valid because the thread is joined before this function returns.
  Check with = check;
  with.run = [&check, &partners, seed](unsigned on) { return check.run_with(on, partners, seed); };
  unsigned wrong = 0;
  std::vector<std::thread> thread;
  std::optional<InterruptsBlocked> blocked;
  blocked.emplace();
  error = start_thread(thread, cpu, [&] {
    pin_current_thread(m, cpu);
    wrong = retest(with, cpu, times);
  });
  blocked.reset();
  for (auto& t : thread) t.join();
  return wrong;
}

// Splits each group of CPUs whose coherence pass went wrong (see
// retest_failures): first with a partner whose passes were right, so only
// the member at fault goes wrong again; with no such partner, or where the
// partner went wrong with every member, alone. One member wrong names it;
// none or all leave the group not split.
std::string split_coherence_groups(const Machine& m, Judge& s, const Check& check, unsigned times,
                                   std::vector<unsigned> referees) {
  std::map<std::vector<unsigned>, unsigned> groups; // sorted CPUs -> the seed of its first failure
  for (const Failure& f : s.failures()) {
    if (f.check != check.name || f.shared_with.empty() || f.trap.kind != TrapKind::None) continue;
    std::vector<unsigned> g = f.shared_with;
    g.push_back(f.cpu);
    std::sort(g.begin(), g.end());
    groups.emplace(g, f.seed.value_or(0));
  }
  const std::vector<unsigned> seen = s.cpus();
  referees.insert(referees.end(), seen.begin(), seen.end());
  std::sort(referees.begin(), referees.end());
  referees.erase(std::unique(referees.begin(), referees.end()), referees.end());
  // Partners whose passes were all right first, then those right at least once.
  const auto rank = [&](unsigned cpu) {
    // Of 10 passes, 0 wrong gives rank 0, 3 wrong rank 1 and 10 wrong rank 2. The tally is read on
    // each call, so the test in the loop below also sees counts that set_split moved for an
    // earlier group.
    const Tally t = s.of(cpu, check.name);
    return t.wrong == 0 ? 0 : t.passes > t.wrong ? 1 : 2;
  };
  std::stable_sort(referees.begin(), referees.end(), [&](unsigned a, unsigned b) { return rank(a) < rank(b); });
  std::string error;
  for (const auto& [group, seed] : groups) {
    std::optional<unsigned> named;
    std::string by;
    unsigned reproduced = 0;
    // Retests each member in turn with the same partners and seed. Only when exactly one goes
    // wrong are named, reproduced and by set; otherwise they stay as they were and the next
    // arrangement can be tried.
    const auto one_wrong = [&](const std::vector<unsigned>& partners, const std::string& how) {
      std::vector<std::pair<unsigned, unsigned>> wrong; // member, wrong retests
      for (unsigned cpu : group)
        if (const unsigned n = coherence_retest(m, check, cpu, partners, seed, times, error); n != 0)
          wrong.emplace_back(cpu, n);
      if (wrong.size() != 1) return false;
      named = wrong.front().first, reproduced = wrong.front().second, by = how;
      return true;
    };
    std::string tried;
    for (unsigned r : referees) {
      if (std::find(group.begin(), group.end(), r) != group.end() || rank(r) == 2) continue;
      tried += fmt::format("{}{}", tried.empty() ? "" : ", ", r);
      // At most two partners are tried: a comma in tried shows that the second has just had its
      // turn. Members of the group and CPUs of rank 2 do not use up a turn.
      if (one_wrong({r}, fmt::format("with CPU {} as partner", r)) || tried.find(',') != std::string::npos) break;
    }
    if (!named) one_wrong({}, "alone");
    if (!named)
      by = fmt::format("{}, then alone: no one member went wrong again",
                       tried.empty() ? "no other CPU's passes were right" : "with CPU " + tried + " as partner");
    s.set_split(check.name, group, named, by, times, reproduced);
  }
  return error;
}

} // namespace

// Returns "" or why a thread could not start, in which case some failures may be left without a
// retest result.
std::string retest_failures(const Machine& m, Judge& s, const std::vector<Check>& checks, unsigned times,
                            const std::vector<unsigned>& referees) {
  if (times == 0) return {};
  // One thread per failing CPU, its checks in turn: CPUs retest side by side.
  std::map<unsigned, std::vector<const Check*>> by_cpu;
  // A coherence pass wrong across CPUs is its group's: split below, after
  // the others (its retests bring in partners of their own).
  std::set<unsigned> grouped;
  for (const Failure& f : s.failures())
    if (!f.shared_with.empty()) grouped.insert(f.cpu);
  const Check* coherence = nullptr;
  // A check that crashed or hung on a CPU is not run there again.
  for (const auto& [cpu, name] : s.failed_checks())
    for (const Check& c : checks)
      if (c.name == name && !c.by_agreement && !s.barred(cpu, name)) { // agreement: judged across, not alone
        // Only CPUs with a failure that names partners go to the split; such a check that failed
        // on another CPU is retested below like the rest.
        if (c.run_with && grouped.count(cpu)) {
          coherence = &c;
          continue;
        }
        by_cpu[cpu].push_back(&c);
      }
  std::vector<std::thread> threads;
  std::optional<InterruptsBlocked> blocked;
  blocked.emplace(); // the retesting threads inherit it
  std::string error;
  for (const auto& [cpu, list] : by_cpu) {
    // list refers into by_cpu, which is left unchanged until the threads are joined. retest
    // finishes before set_retest takes mu_, so that lock is not held while passes run.
    error = start_thread(threads, cpu, [&m, &s, cpu = cpu, &list = list, times] {
      pin_current_thread(m, cpu); // unpinned, the retest still counts: it may only miss the core
      for (const Check* c : list) s.set_retest(cpu, c->name, times, retest(*c, cpu, times));
    });
    if (!error.empty()) break;
  }
  blocked.reset(); // the controlling thread takes the signals while it waits
  for (auto& t : threads) t.join();
  // The split runs even after a failed start above, but the earlier error is the one returned.
  if (coherence != nullptr)
    if (std::string why = split_coherence_groups(m, s, *coherence, times, referees); error.empty()) error = why;
  return error;
}

} // namespace kxstress
