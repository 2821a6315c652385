// Judging against references, fed through its seam: checks whose pass a
// test controls, so a chosen CPU goes wrong without touching the library.
#include <gtest/gtest.h>

#include <chrono>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "../allowed_cpus.h"
#include "report/failures.h"
#include "run/judge.h"
#include "run/stress.h"

using namespace kxstress;

namespace {

constexpr uint64_t kReference = 0x5eed0123456789abull;

// A check whose pass gives the reference except on `bad`, where it flips a
// bit from the `from`-th pass of that CPU on (counting from 1), `times` times.
struct FaultyCheck {
  unsigned bad = ~0u;
  unsigned from = 1, times = ~0u;
  std::shared_ptr<std::atomic<unsigned>> calls = std::make_shared<std::atomic<unsigned>>(0);

  Check make(const std::string& name) const {
    return {name, kReference, 64, [*this](unsigned cpu) {
              PassOutcome p;
              p.digest = kReference;
              if (cpu != bad) return p;
              const unsigned n = ++*calls;
              if (n >= from && n - from < times) {
                p.digest ^= 1ull << 41;
                p.first_bad_checkpoint = 9;
              }
              return p;
            }};
  }
};

std::set<unsigned> named(const std::vector<Failure>& failures) {
  std::set<unsigned> out;
  for (const Failure& f : failures) out.insert(f.cpu);
  return out;
}

} // namespace

// The bad CPU is found by itself, beside one healthy CPU (above and below
// it, where a tie-breaking vote would blame the wrong one) and among all.
TEST(Judge, ABadCpuIsFoundAloneInAPairAndAmongAll) {
  const Machine m = describe_machine();
  const auto cpus = allowed_test_cpus(m);
  ASSERT_FALSE(cpus.empty());
  const unsigned bad = cpus.size() > 1 ? cpus[1] : cpus[0];
  struct Case {
    const char* what;
    std::vector<unsigned> cpus;
  };
  std::vector<Case> cases = {{"alone", {bad}}, {"all", cpus}};
  if (cpus.size() > 1) cases.push_back({"pair, healthy below", {cpus[0], bad}});
  if (cpus.size() > 2)
    cases.push_back({"pair, healthy above", {bad, cpus[2]}});
  else
    std::printf("only %zu CPUs allowed: the pair with a healthy CPU above is left out\n", cpus.size());
  for (const Case& c : cases) {
    FaultyCheck fault;
    fault.bad = bad;
    const RunOutcome o = run_verify(m, c.cpus, {fault.make("fake")}, 2, 3);
    EXPECT_EQ(named(o.failures), std::set<unsigned>{bad}) << c.what;
    ASSERT_EQ(o.failures.size(), 2u) << c.what;
    EXPECT_EQ(o.wrong_answers, 2u) << c.what;
    const Failure& f = o.failures[0];
    EXPECT_EQ(f.check, "fake");
    EXPECT_EQ(f.expected, kReference);
    EXPECT_EQ(f.actual, kReference ^ (1ull << 41));
    EXPECT_EQ(f.checkpoint, 9u);
    EXPECT_EQ(f.retests, 3u);
    EXPECT_EQ(f.reproduced, 3u) << c.what << ": a persistent fault reproduces every time";
    for (const ThreadResult& t : o.threads)
      EXPECT_EQ(t.rounds_failed, t.cpu == bad ? 2u : 0u) << c.what << " CPU " << t.cpu;
  }
}

// Judged against the reference, a wrong answer shows even when every CPU
// gives the same one; the vote only records how many agreed.
// A check across CPUs whose pass goes wrong by a rule of the group it ran
// in (the CPU it ran for first, then its partners): a failing group is
// split by retests with another partner or alone, or said not split.
TEST(Judge, AFailingCoherenceGroupIsSplitBeforeACpuIsNamed) {
  const Machine m = describe_machine();
  const auto cpus = allowed_test_cpus(m);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs for a pair; 1 allowed";
  const unsigned a = cpus[0], bad = cpus[1];
  using Rule = std::function<bool(const std::vector<unsigned>& group)>;
  const auto has = [](const std::vector<unsigned>& g, unsigned cpu) {
    return std::find(g.begin(), g.end(), cpu) != g.end();
  };
  struct Case {
    const char* name;
    bool referee; // a third CPU whose passes were right
    Rule wrong;
    const char* split;
    const char* by;
  };
  const Case cases[] = {
      {"a bad CPU, split alone", false, [&](const auto& g) { return has(g, bad); }, "named", "alone"},
      {"a bad CPU, split with a partner that passed", true, [&](const auto& g) { return has(g, bad); }, "named",
       "with CPU "},
      {"wrong only when the two share the lines", false, [&](const auto& g) { return has(g, bad) && has(g, a); },
       "not split", "no other CPU's passes were right, then alone: no one member went wrong again"},
      {"wrong only when the two share the lines, a partner that passed", true,
       [&](const auto& g) { return has(g, bad) && has(g, a); }, "not split", "with CPU "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.referee && cpus.size() < 3) continue;
    Check c{"coherence", kReference, 64, nullptr};
    c.run_with = [rule = k.wrong](unsigned cpu, const std::vector<unsigned>& partners, unsigned seed) {
      std::vector<unsigned> group{cpu};
      group.insert(group.end(), partners.begin(), partners.end());
      PassOutcome p;
      p.seed = seed;
      p.shared_with = partners;
      p.digest = rule(group) ? kReference ^ 4 : kReference;
      return p;
    };
    c.run = [&](unsigned cpu) { return c.run_with(cpu, {cpu == a ? bad : a}, 3); };
    Judge s;
    // Each of the pair's passes, with the other: both go wrong.
    for (unsigned cpu : {a, bad}) EXPECT_TRUE(s.record(cpu, c, c.run(cpu), 0, 0));
    if (k.referee) {
      EXPECT_FALSE(s.record(cpus[2], c, c.run_with(cpus[2], {}, 3), 0, 0));
    }
    ASSERT_EQ(retest_failures(m, s, {c}, 2), "");
    const auto failures = s.failures();
    ASSERT_EQ(failures.size(), 2u);
    const bool named = std::string(k.split) == "named";
    for (const Failure& f : failures) {
      EXPECT_EQ(f.split, k.split);
      EXPECT_EQ(f.split_by.rfind(k.by, 0), 0u) << f.split_by;
      EXPECT_EQ(f.group.size(), 2u);
      EXPECT_EQ(f.cpu, named ? bad : f.group[0]) << "named on the group's word";
      EXPECT_EQ(f.reproduced, named ? 2u : 0u);
    }
    // The wrong passes are the named CPU's; a pair not split keeps its own.
    EXPECT_EQ(s.of(a, "coherence").wrong, named ? 0u : 1u);
    EXPECT_EQ(s.of(bad, "coherence").wrong, named ? 2u : 1u);
    EXPECT_EQ(s.wrong_answers(), 2u);
  }
}

TEST(Judge, EveryoneWrongAlikeIsStillWrong) {
  const Machine m = describe_machine();
  const auto cpus = allowed_test_cpus(m);
  Check c{"fake", kReference, 64, [](unsigned) {
            PassOutcome p;
            p.digest = kReference + 1;
            return p;
          }};
  const RunOutcome o = run_verify(m, cpus, {c}, 1, 0);
  EXPECT_EQ(named(o.failures).size(), cpus.size());
  EXPECT_EQ(o.votes.at("fake").agree, 0u);
  EXPECT_EQ(o.votes.at("fake").disagree, cpus.size());
  EXPECT_EQ(o.votes.at("fake").cpus_wrong, cpus.size());
  EXPECT_EQ(o.votes.at("fake").cpus_right, 0u);
}

TEST(Judge, AnIntermittentFaultCountsItsRoundAndRetestsDoNotReproduce) {
  Judge s;
  FaultyCheck fault;
  fault.bad = 2, fault.from = 3, fault.times = 1; // only CPU 2's third pass
  const std::vector<Check> checks = {fault.make("fake"), FaultyCheck{}.make("other")};
  for (unsigned round = 0; round < 4; ++round)
    for (unsigned cpu = 0; cpu < 4; ++cpu) check_round(s, checks, cpu, round, round);
  ASSERT_EQ(s.failures().size(), 1u);
  EXPECT_EQ(s.failures()[0].round, 2u);
  EXPECT_FALSE(s.failures()[0].time.empty());
  EXPECT_EQ(s.rounds_of(2), std::make_pair(3u, 1u));
  EXPECT_EQ(s.rounds_of(0), std::make_pair(4u, 0u));
  EXPECT_EQ(s.of(2, "fake").wrong, 1u);
  EXPECT_EQ(s.of(2, "other").wrong, 0u);
  EXPECT_EQ(s.of(2).passes, 8u);
  EXPECT_EQ(retest(checks[0], 2, 3), 0u);
  EXPECT_EQ(s.votes().at("fake").agree, 15u);
  EXPECT_EQ(s.votes().at("fake").disagree, 1u);
  EXPECT_EQ(s.votes().at("fake").cpus_wrong, 1u);
  EXPECT_EQ(s.votes().at("fake").cpus_right, 3u);
}

TEST(Judge, APersistentFaultKeepsTheStateBounded) {
  Judge s;
  FaultyCheck fault;
  fault.bad = 7;
  const Check c = fault.make("fake");
  for (unsigned i = 0; i < 5000; ++i) s.record(7, c, c.run(7), i, 0);
  EXPECT_EQ(s.wrong_answers(), 5000u);
  EXPECT_EQ(s.failures().size(), Judge::kFailuresKept);
  EXPECT_EQ(s.failures().back().round, Judge::kFailuresKept - 1) << "the first ones are kept";
}

TEST(Judge, AMemoryFailureNamesTheAddressAndTheBits) {
  const Machine m = describe_machine();
  Judge s;
  Check c{"memory", kReference, 64, [](unsigned) {
            PassOutcome p;
            p.digest = kReference; // the digest alone would pass
            p.memory_mismatches = 2;
            p.memory = {{0x7f0000001040, 0x1111222233334444, 0x1111222233334c44}, {0x7f0000002000, 1, 0}};
            return p;
          }};
  const unsigned cpu = m.cpus.front().index;
  EXPECT_TRUE(s.record(cpu, c, c.run(cpu), 0, 0));
  const auto j = json_failures(m, s.failures());
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["workload"], "memory");
  EXPECT_EQ(j[0]["address"], "0x7f0000001040");
  EXPECT_EQ(j[0]["expected_word"], "0x1111222233334444");
  EXPECT_EQ(j[0]["actual_word"], "0x1111222233334c44");
  EXPECT_EQ(j[0]["bits"], "0x0000000000000800");
  EXPECT_EQ(j[0]["memory_mismatches"], 2);
  EXPECT_TRUE(j[0]["checkpoint"].is_null());
  for (const char* key :
       {"cpu", "package", "core", "smt_sibling", "core_type", "expected", "actual", "retests", "reproduced"})
    EXPECT_TRUE(j[0].contains(key)) << key;
}

TEST(Judge, ThreadsRecordingAtOnceLoseNothing) {
  Judge s;
  FaultyCheck fault;
  fault.bad = 3;
  const Check c = fault.make("fake");
  std::vector<std::thread> threads;
  for (unsigned cpu = 0; cpu < 8; ++cpu)
    threads.emplace_back([&, cpu] {
      for (unsigned i = 0; i < 500; ++i) check_round(s, {c}, cpu, i, 0);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.passes(), 8u * 500u);
  EXPECT_EQ(s.wrong_answers(), 500u);
  EXPECT_EQ(s.rounds_of(3), std::make_pair(0u, 500u));
  EXPECT_EQ(s.rounds_of(4), std::make_pair(500u, 0u));
}

// run --verify: checks interleaved while the threads stress, one per slice,
// judged against the reference; only the bad CPU is named, and every thread
// still stressed and checked.
TEST(Judge, RunVerifyNamesOnlyTheBadCpuWhileTheOthersStress) {
  const Machine m = describe_machine();
  auto cpus = allowed_test_cpus(m);
  if (cpus.size() > 4) cpus.resize(4);
  const unsigned bad = cpus.back();
  FaultyCheck fault;
  fault.bad = bad;
  RunConfig c;
  c.cpus = cpus;
  c.rotation = {Workload::Sse2};
  c.checks = {FaultyCheck{}.make("good"), fault.make("bad-on-one")};
  c.duration_ms = 800;
  c.slice_ms = 100;
  c.verify = true;
  c.retests = 2;
  const RunOutcome o = run_stress(m, c, nullptr);
  EXPECT_EQ(named(o.failures), std::set<unsigned>{bad});
  for (const Failure& f : o.failures) {
    EXPECT_EQ(f.check, "bad-on-one");
    EXPECT_EQ(f.retests, 2u);
    EXPECT_EQ(f.reproduced, 2u);
  }
  ASSERT_EQ(o.threads.size(), cpus.size());
  for (const ThreadResult& t : o.threads) {
    EXPECT_GT(t.runs, 0u) << "CPU " << t.cpu << " stressed";
    EXPECT_GE(t.rounds_passed + t.rounds_failed, 2u) << "CPU " << t.cpu << " checked both in turn";
    EXPECT_EQ(t.rounds_failed != 0, t.cpu == bad) << "CPU " << t.cpu;
  }
}

// With the checks as the load no library run happens: every thread runs
// checks back to back until the end, and the time inside them is what the
// report calls judged. A pass here sleeps a known time, so the judged time
// has a floor that does not depend on the machine's load.
TEST(Judge, ChecksAsTheLoadJudgeTheWholeRun) {
  const Machine m = describe_machine();
  auto cpus = allowed_test_cpus(m);
  if (cpus.size() > 2) cpus.resize(2);
  std::atomic<unsigned> passes{0};
  constexpr auto kPass = std::chrono::milliseconds(20);
  const Check slow{"slow", kReference, 64, [&](unsigned) {
                     std::this_thread::sleep_for(kPass);
                     ++passes;
                     return PassOutcome{true, kReference, {}, 0, {}, {}, {}, {}, 0, 0, 0, {}};
                   }};
  for (const bool as_load : {false, true}) {
    passes = 0;
    RunConfig c;
    c.cpus = cpus;
    c.rotation = {Workload::Sse2};
    c.checks = {slow};
    c.duration_ms = 400;
    c.slice_ms = 100000; // interleaved: only the checks at the start and the end
    c.verify = true;
    c.checks_as_load = as_load;
    const RunOutcome o = run_stress(m, c, nullptr);
    ASSERT_EQ(o.threads.size(), cpus.size());
    for (const ThreadResult& t : o.threads) {
      EXPECT_LE(t.judged_seconds, t.wall_seconds + 1e-6) << "CPU " << t.cpu;
      const uint64_t checked = t.rounds_passed + t.rounds_failed;
      if (as_load) {
        EXPECT_EQ(t.results.size(), 0u) << "CPU " << t.cpu << ": no library run with the checks as the load";
        EXPECT_GE(checked, 400 / 20 / 2) << "CPU " << t.cpu << ": checks back to back";
      } else {
        EXPECT_EQ(checked, 2u) << "CPU " << t.cpu << ": one at the start, one at the end";
      }
      EXPECT_GE(t.judged_seconds, double(checked) * 0.020 * 0.99) << "CPU " << t.cpu;
    }
    const auto fraction = judged_fraction(o.threads);
    ASSERT_TRUE(fraction);
    // Interleaved, two 20 ms passes in 400 ms or more; as the load, all but
    // the time between passes.
    if (as_load)
      EXPECT_GT(*fraction, 0.5);
    else
      EXPECT_LT(*fraction, 0.5);
  }
}

// Throughput: each CPU against the median CPU on the same check. The expected
// ratios are worked by hand from the rates given.
TEST(Throughput, RatioToTheMedianComparesCheckByCheck) {
  auto of = [](std::map<std::string, double> rates) {
    Throughput t;
    t.per_check = std::move(rates);
    return t;
  };
  struct Case {
    const char* what;
    std::vector<Throughput> cpus;
    std::vector<std::optional<double>> expected;
  };
  const Case cases[] = {
      // Three alike and one at half speed: the median is the healthy rate.
      {"one slow CPU among four",
       {of({{"avx2", 4e9}}), of({{"avx2", 4e9}}), of({{"avx2", 2e9}}), of({{"avx2", 4e9}})},
       {1.0, 1.0, 0.5, 1.0}},
      // A CPU that happened to run only the slower check is not slow: each
      // check is compared with its own median.
      {"CPUs that ran different checks",
       {of({{"sse2", 3e9}}), of({{"avx2", 5e9}}), of({{"sse2", 3e9}, {"avx2", 5e9}})},
       {1.0, 1.0, 1.0}},
      // Half as fast on one check, as fast on the other: sqrt(0.5 * 1).
      {"the geometric mean over checks",
       {of({{"sse2", 1e9}, {"memory", 8e9}}), of({{"sse2", 2e9}, {"memory", 8e9}}),
        of({{"sse2", 2e9}, {"memory", 8e9}})},
       {std::sqrt(0.5), 1.0, 1.0}},
      // Nothing timed: no ratio, never a 0 or a 1 made up.
      {"a CPU without a timed pass", {of({{"avx2", 4e9}}), of({})}, {1.0, std::nullopt}},
      // An even count: the median is the mean of the middle two (3 and 5).
      {"two CPUs", {of({{"avx2", 3e9}}), of({{"avx2", 5e9}})}, {0.75, 1.25}},
  };
  for (const Case& c : cases) {
    std::vector<const Throughput*> p;
    for (const Throughput& t : c.cpus) p.push_back(&t);
    const auto got = ratios_to_median(p);
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].has_value(), c.expected[i].has_value()) << c.what << ", CPU " << i;
      if (got[i]) {
        EXPECT_NEAR(*got[i], *c.expected[i], 1e-12) << c.what << ", CPU " << i;
      }
    }
  }
}

// The rates between two tallies: the work done in between over its time.
TEST(Throughput, RatesAreTheWorkBetweenTwoTallies) {
  CpuWork before, after;
  before.vector = {1'000'000'000, 0.5};
  after.vector = {4'000'000'000, 2.0}; // 3e9 results in 1.5 s
  after.memory = {6'000'000'000, 3.0}; // 6 GB in 3 s
  before.by_check["avx2"] = {1'000'000'000, 0.5};
  after.by_check["avx2"] = {4'000'000'000, 2.0};
  after.by_check["memory"] = {6'000'000'000, 3.0};
  const Throughput t = throughput_between(before, after);
  ASSERT_TRUE(t.results_per_s && t.gb_per_s);
  EXPECT_DOUBLE_EQ(*t.results_per_s, 2e9);
  EXPECT_DOUBLE_EQ(*t.gb_per_s, 2.0);
  EXPECT_DOUBLE_EQ(t.per_check.at("avx2"), 2e9);
  EXPECT_DOUBLE_EQ(t.per_check.at("memory"), 2e9);
  // No pass in between: none, not 0.
  const Throughput idle = throughput_between(after, after);
  EXPECT_FALSE(idle.results_per_s || idle.gb_per_s);
  EXPECT_TRUE(idle.per_check.empty());
}

// Every judged pass counts on its CPU's tally: a wrong one as wrong, a timed
// one's work under its kind and check.
TEST(Throughput, JudgedPassesReachTheTally) {
  const unsigned cpu = 4000; // no other test judges on it
  Check c{"avx2", 0x1234, 64, {}};
  PassOutcome right;
  right.digest = 0x1234;
  right.seconds = 0.25;
  right.float_results = 1'000'000;
  PassOutcome wrong = right;
  wrong.digest = 0x1235;
  Judge s;
  s.record(cpu, c, right, 0, 0);
  s.record(cpu, c, wrong, 1, 0);
  s.end_round(cpu, true);
  const CpuWork w = work_so_far().at(cpu);
  EXPECT_EQ(w.passes, 2u);
  EXPECT_EQ(w.wrong, 1u);
  EXPECT_EQ(w.rounds, 1u);
  EXPECT_EQ(w.vector.units, 2'000'000u);
  EXPECT_DOUBLE_EQ(w.vector.seconds, 0.5);
  EXPECT_EQ(w.memory.units, 0u);
  EXPECT_EQ(w.by_check.at("avx2").units, 2'000'000u);
}

namespace {

// Checks without a reference: each case is the digests every CPU's passes
// of one seed gave, and who must be named, by which rule.
struct AgreementCase {
  const char* what;
  std::vector<std::vector<uint64_t>> digests; // per CPU (CPU i is index i), one per pass
  std::set<unsigned> named;
  const char* rule; // the start of every named failure's rule
  unsigned undecided;
};

class Agreement : public ::testing::TestWithParam<AgreementCase> {};

constexpr uint64_t A = 0xA, B = 0xB, C = 0xC;

INSTANTIATE_TEST_SUITE_P(
    Cases, Agreement,
    ::testing::Values(AgreementCase{"four_of_five", {{A}, {A}, {B}, {A}, {A}}, {2}, "agreement across CPUs: 4 of 5", 0},
                      AgreementCase{
                          "two_against_one", {{A, A}, {B, B}, {A, A}}, {1}, "agreement across CPUs: 2 of 3", 0},
                      AgreementCase{"a_tie", {{A}, {B}}, {}, "", 1},
                      AgreementCase{"three_ways", {{A}, {B}, {C}}, {}, "", 1},
                      AgreementCase{"half_is_no_majority", {{A}, {A}, {B}, {C}}, {}, "", 1},
                      AgreementCase{"alone_and_consistent", {{A, A, A}}, {}, "", 0},
                      AgreementCase{"alone_and_inconsistent", {{A, B, A}}, {0}, "agreement across repeated passes", 0},
                      AgreementCase{"all_agree", {{A}, {A}, {A}}, {}, "", 0}),
    [](const ::testing::TestParamInfo<AgreementCase>& p) { return std::string(p.param.what); });

TEST_P(Agreement, NamesOnlyWhatAClearMajorityOrARepeatSays) {
  const AgreementCase& k = GetParam();
  Check c{"agreed", 0, 64, nullptr};
  c.by_agreement = true;
  Judge s;
  for (unsigned cpu = 0; cpu < k.digests.size(); ++cpu)
    for (uint64_t d : k.digests[cpu]) {
      PassOutcome p;
      p.digest = d;
      p.seed = 7;
      EXPECT_FALSE(s.record(cpu, c, p, 0, 0)) << "judged at the end, not pass by pass";
    }
  EXPECT_EQ(s.wrong_answers(), 0u);
  EXPECT_EQ(s.judge_agreement(), k.named.size());
  std::set<unsigned> named;
  for (const Failure& f : s.failures()) {
    named.insert(f.cpu);
    EXPECT_EQ(f.rule.rfind(k.rule, 0), 0u) << f.rule;
    EXPECT_EQ(f.seed, 7u);
    EXPECT_EQ(f.expected, A) << "the majority's, or the CPU's own most frequent digest";
    EXPECT_NE(f.actual, A);
  }
  EXPECT_EQ(named, k.named);
  EXPECT_EQ(s.wrong_answers(), k.named.size());
  EXPECT_EQ(s.undecided().size(), k.undecided);
  EXPECT_EQ(s.votes()["agreed"].undecided, k.undecided);
  EXPECT_EQ(s.judge_agreement(), 0u) << "judged once";
}

} // namespace

#ifndef _WIN32
#  include <fcntl.h>
#  include <signal.h>
#  include <sys/mman.h>
#  include <unistd.h>

#  if defined(__SANITIZE_THREAD__)
#    define KX_TSAN 1
#  elif defined(__has_feature)
#    if __has_feature(thread_sanitizer)
#      define KX_TSAN 1
#    endif
#  endif

namespace {

// Faults as a broken core raises them, each from the instruction itself.
void read_unmapped() {
  volatile uintptr_t address = 0x8;
  (void)*reinterpret_cast<volatile const uint64_t*>(address);
}
void illegal_instruction() { asm volatile("ud2"); }
void divide_by_zero() {
  uint32_t lo = 1, hi = 0, zero = 0;
  asm volatile("divl %2" : "+a"(lo), "+d"(hi) : "r"(zero));
}
// A read past the end of a file mapped beyond it: SIGBUS at that address.
const volatile uint8_t* g_past_end = nullptr;
void read_past_end() { (void)*g_past_end; }

Check breaking_check(unsigned bad, void (*breaks)(), std::shared_ptr<std::atomic<unsigned>> calls) {
  return {"fake", kReference, 64, [=](unsigned cpu) {
            PassOutcome p;
            p.digest = kReference;
            if (cpu == bad) ++*calls, breaks();
            return p;
          }};
}

} // namespace

// A pass that raises a fault signal is a crash on its CPU, with the signal
// and the faulting address; the check is not run there again, the others
// go on, and the process lives.
TEST(Judge, ACrashingCheckIsACrashOnItsCpuAndTheOthersGoOn) {
  char path[] = "/tmp/kx-sigbus-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0); // the file is empty
  ASSERT_NE(page, MAP_FAILED);
  g_past_end = static_cast<const volatile uint8_t*>(page);
  const Machine m = describe_machine();
  const auto cpus = allowed_test_cpus(m);
  const unsigned bad = cpus.size() > 1 ? cpus[1] : cpus[0];
  struct Case {
    void (*breaks)();
    int signal;
    std::optional<uint64_t> address; // si_addr of a data fault; an instruction's is its own
  };
  for (const Case& c : {Case{read_unmapped, SIGSEGV, 0x8}, Case{illegal_instruction, SIGILL, {}},
                        Case{divide_by_zero, SIGFPE, {}}, Case{read_past_end, SIGBUS, uint64_t(uintptr_t(page))}}) {
    auto calls = std::make_shared<std::atomic<unsigned>>(0);
    const RunOutcome o = run_verify(m, cpus, {breaking_check(bad, c.breaks, calls)}, 3, 3);
    const std::string what = signal_name(c.signal);
    ASSERT_EQ(o.failures.size(), 1u) << what;
    const Failure& f = o.failures[0];
    EXPECT_EQ(f.cpu, bad) << what;
    EXPECT_EQ(f.trap.kind, TrapKind::Crash) << what;
    EXPECT_EQ(f.trap.signal, c.signal) << what;
    if (c.address) {
      EXPECT_EQ(f.trap.address, *c.address) << what;
    }
    EXPECT_NE(f.trap.address, 0u) << what;
    EXPECT_EQ(f.retests, 0u) << what << ": a crashed check is not retested";
    EXPECT_EQ(calls->load(), 1u) << what << ": nor run on that CPU again";
    for (const ThreadResult& t : o.threads)
      EXPECT_EQ(t.checks.at("fake"), t.cpu == bad ? 1u : 3u) << what << " CPU " << t.cpu;
  }
  munmap(page, 4096);
  close(fd);
  unlink(path);
}

// A pass that never returns is ended at its deadline (the floor here: the
// other CPUs' passes are instant) and is a hang on its CPU.
TEST(Judge, AHungCheckIsEndedAtItsDeadlineAsAHangOnItsCpu) {
#  ifdef KX_TSAN
  GTEST_SKIP() << "TSan holds the watchdog's signal to a spinning thread until it calls into the runtime";
#  endif
  const Machine m = describe_machine();
  const auto cpus = allowed_test_cpus(m);
  const unsigned bad = cpus.size() > 1 ? cpus[1] : cpus[0];
  auto calls = std::make_shared<std::atomic<unsigned>>(0);
  Check spin = breaking_check(
      bad,
      [] {
        for (;;) asm volatile("" ::: "memory");
      },
      calls);
  spin.name = "spin";
  const auto t0 = std::chrono::steady_clock::now();
  const RunOutcome o = run_verify(m, cpus, {spin}, 2, 3);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(o.failures.size(), 1u);
  const Failure& f = o.failures[0];
  EXPECT_EQ(f.cpu, bad);
  EXPECT_EQ(f.trap.kind, TrapKind::Hang);
  EXPECT_GE(f.trap.seconds, kHangFloorSeconds);
  EXPECT_LT(f.trap.seconds, kHangFloorSeconds + 2);
  EXPECT_LT(took, kHangFloorSeconds + 4);
  EXPECT_EQ(calls->load(), 1u);
}

// 20 times the fastest pass, never under the floor; generous before one.
TEST(Judge, APassDeadlineFollowsTheFastestPass) {
  EXPECT_EQ(pass_deadline("never-run"), kFirstPassSeconds);
  Check slow{"slow-300ms", kReference, 64, [](unsigned) {
               std::this_thread::sleep_for(std::chrono::milliseconds(300));
               PassOutcome p;
               p.digest = kReference;
               return p;
             }};
  EXPECT_EQ(guarded_pass(slow, 0).trap.kind, TrapKind::None);
  EXPECT_GE(pass_deadline("slow-300ms"), 20 * 0.3);
  EXPECT_LT(pass_deadline("slow-300ms"), 20 * 0.4);
  Check quick{"quick", kReference, 64, [](unsigned) { return PassOutcome{}; }};
  EXPECT_EQ(guarded_pass(quick, 0).trap.kind, TrapKind::None);
  EXPECT_EQ(pass_deadline("quick"), kHangFloorSeconds);
}

void guard_then_fault() {
  const Check quick{"quick", kReference, 64, [](unsigned) { return PassOutcome{}; }};
  guarded_pass(quick, 0); // installs the handlers
  read_unmapped();
}

// Outside a guarded pass a fault keeps its usual effect: the guard hides
// nothing but the checks' own crashes.
TEST(ScreeningDeathTest, AFaultOutsideAGuardedPassStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(guard_then_fault(), "");
}
#endif
