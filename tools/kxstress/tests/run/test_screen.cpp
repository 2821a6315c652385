// Screen over checks a test controls: which cores it forms, that it finds
// the bad one, and what its state file says and does after a crash.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "../allowed_cpus.h"
#include "run/screen.h"
#include "run/screen_state.h"
#include "telemetry/telemetry.h"
#include "telemetry/window.h"

using namespace kxstress;

namespace {

constexpr uint64_t kReference = 0xfeedface12345678ull;

Check fake_check(const std::string& name, unsigned bad) {
  return {name, kReference, 64, [bad](unsigned cpu) {
            PassOutcome p;
            p.digest = cpu == bad ? kReference ^ 0x80 : kReference;
            return p;
          }};
}

// A state file of its own per test, removed afterwards.
struct TempState {
  std::string path;
  explicit TempState(const char* name)
      : path((std::filesystem::temp_directory_path() /
              (std::string("kxstress-") + name + "-" +
               std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".json"))
                 .string()) {
    std::filesystem::remove(path);
  }
  ~TempState() { std::filesystem::remove(path); }
};

// The first thread of each core: the tests over the real machine's cores
// count one CPU a core; the tests of a core's steps set their own.
ScreenConfig config(const std::vector<unsigned>& cpus, std::vector<Check> checks) {
  ScreenConfig c;
  c.smt = Smt::One;
  c.cpus = cpus;
  c.per_core_ms = 20;
  c.checks = std::move(checks);
  return c;
}

} // namespace

TEST(Screen, CoresGroupTheirThreadsAndSmtChoosesHowMany) {
  Machine m;
  // Two cores with two threads each, numbered as Linux often does (0/2, 1/3),
  // and one CPU whose core is unknown.
  m.cpus = {{0, 0, 0, 0, ""}, {1, 0, 1, 0, ""}, {2, 0, 0, 1, ""}, {3, 0, 1, 1, ""}, {4, -1, -1, 0, ""}};
  const auto one = physical_cores(m, {0, 1, 2, 3, 4}, 1);
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[0].cpus, std::vector<unsigned>{0});
  EXPECT_EQ(one[1].cpus, std::vector<unsigned>{1});
  EXPECT_EQ(one[2].cpus, std::vector<unsigned>{4});
  const auto two = physical_cores(m, {0, 1, 2, 3, 4}, 2);
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0].cpus, (std::vector<unsigned>{0, 2}));
  EXPECT_EQ(two[1].cpus, (std::vector<unsigned>{1, 3}));
  const auto subset = physical_cores(m, {3}, 2);
  ASSERT_EQ(subset.size(), 1u);
  EXPECT_EQ(subset[0].core, 1);
  EXPECT_EQ(subset[0].cpus, std::vector<unsigned>{3});
}

// Which threads of a core run together, step after step, under each --smt.
TEST(Screen, SmtChoosesTheStepsOfACoresThreads) {
  Machine m;
  m.cpus = {{0, 0, 0, 0, ""}, {1, 0, 1, 0, ""}, {2, 0, 0, 1, ""}, {3, 0, 1, 1, ""}, {4, -1, -1, 0, ""}};
  using Steps = std::vector<std::vector<unsigned>>;
  const struct {
    Smt smt;
    std::vector<unsigned> cpus;
    Steps want; // for the first core among `cpus`
  } cases[] = {
      {Smt::Each, {0, 1, 2, 3}, {{0}, {2}, {0, 2}}},
      {Smt::Each, {2}, {{2}}}, // one thread of the core selected: just it
      {Smt::Each, {4}, {{4}}}, // a CPU of no known core
      {Smt::One, {0, 1, 2, 3}, {{0}}},
      {Smt::Two, {0, 1, 2, 3}, {{0, 2}}},
  };
  for (const auto& k : cases) {
    const auto cores = physical_cores(m, k.cpus, threads_of(k.smt));
    ASSERT_FALSE(cores.empty());
    EXPECT_EQ(thread_steps(cores[0], k.smt), k.want) << smt_name(k.smt) << " over " << k.cpus.size() << " CPUs";
  }
  EXPECT_EQ(step_name({0}, 1), "");
  EXPECT_EQ(step_name({0}, 3), "alone");
  EXPECT_EQ(step_name({0, 2}, 3), "together");
  // --smt's names, and a state signature's (1 and 2 stay numbers, as older states wrote them).
  for (Smt s : {Smt::One, Smt::Two, Smt::Each}) {
    EXPECT_EQ(parse_smt(smt_name(s)), s);
    EXPECT_EQ(smt_from_json(smt_json(s)), s);
  }
  EXPECT_EQ(smt_json(Smt::One), nlohmann::json(1));
  EXPECT_EQ(smt_json(Smt::Each), nlohmann::json("each"));
  EXPECT_FALSE(parse_smt("3"));
  EXPECT_FALSE(parse_smt("both"));
  EXPECT_FALSE(smt_from_json(3));
  EXPECT_FALSE(smt_from_json("1"));
}

TEST(Screen, TheBadCoreIsFoundAmongAllAndRetested) {
  const Machine m = describe_machine();
  const auto cpus = allowed_test_cpus(m);
  const unsigned bad = cpus.back();
  ScreenConfig c = config(cpus, {fake_check("one", ~0u), fake_check("two", bad)});
  const ScreenOutcome o = run_screen(m, c, nullptr);
  ASSERT_EQ(o.cores.size(), physical_cores(m, cpus, 1).size());
  for (const CoreResult& r : o.cores) {
    const bool is_bad = r.core.cpus.front() == bad;
    EXPECT_EQ(r.verdict, is_bad ? CoreVerdict::WrongAnswer : CoreVerdict::Passed) << "CPU " << r.core.cpus.front();
    EXPECT_GT(r.passes, 1u);
    if (!is_bad) continue;
    ASSERT_FALSE(r.failures.empty());
    EXPECT_EQ(r.failures[0].check, "two");
    EXPECT_GT(r.wrong, 0u);
    EXPECT_LT(r.wrong, r.passes) << "the good check passed on the bad core";
    for (const Failure& f : r.failures) EXPECT_EQ(f.check, "two");
    EXPECT_EQ(r.retests, 3u);
    EXPECT_EQ(r.reproduced, 3u);
  }
}

// While a check runs, the state file names its core and check, so that a
// crash at that moment leaves the right suspect.
TEST(Screen, TheStateNamesTheCoreAndCheckUnderTest) {
  const Machine m = describe_machine();
  const auto cpus = allowed_test_cpus(m);
  TempState f("under-test");
  std::atomic<unsigned> looked{0}, right{0};
  auto spy = [&](const std::string& name) {
    return Check{name, kReference, 64, [&, name](unsigned cpu) {
                   std::string error;
                   const auto s = load_state(f.path, error);
                   ++looked;
                   if (s && s->under_test && s->under_test->check == name && s->under_test->core.cpus.front() == cpu)
                     ++right;
                   PassOutcome p;
                   p.digest = kReference;
                   return p;
                 }};
  };
  ScreenConfig c = config({cpus.front()}, {spy("a"), spy("b")});
  c.state_path = f.path;
  const ScreenOutcome o = run_screen(m, c, nullptr);
  ASSERT_TRUE(o.resource_error.empty()) << o.resource_error;
  EXPECT_GT(looked.load(), 0u);
  EXPECT_EQ(right.load(), looked.load());
  std::string error;
  const auto end = load_state(f.path, error);
  ASSERT_TRUE(end) << error;
  EXPECT_TRUE(end->finished);
  EXPECT_FALSE(end->under_test);
  ASSERT_EQ(end->cores.size(), 1u);
}

// What a crash leaves: verdicts for the cores done and one core under test.
// After a reboot the same screening resumes, names that core suspect and
// screens the rest.
TEST(Screen, AResumeNamesTheCoreUnderTestSuspectAndGoesOn) {
  const Machine m = describe_machine();
  const auto cpus = allowed_test_cpus(m);
  const auto cores = physical_cores(m, cpus, 1);
  if (cores.size() < 3)
    GTEST_SKIP() << "needs three cores (one done, one under test, one left); " << cores.size() << " allowed";
  TempState f("resume");
  ScreenConfig c = config(cpus, {fake_check("one", ~0u)});
  c.state_path = f.path;
  // A first screening that judged the first core and crashed on the second,
  // made from a real one's state cut back to what a kill -9 there leaves.
  ScreenState crashed;
  {
    run_screen(m, c, nullptr); // writes the signature and every verdict
    std::string error;
    crashed = *load_state(f.path, error);
    crashed.cores.resize(1);
    crashed.under_test = ScreenState::UnderTest{cores[1], "one", "2026-12-31T00:00:00.000Z"};
    crashed.finished = false;
    crashed.boot_id = "00000000-0000-4000-8000-000000000000"; // another boot than this one
    ASSERT_EQ(save_state(f.path, crashed), "");
  }
  const ScreenOutcome o = run_screen(m, c, nullptr);
  ASSERT_TRUE(o.usage_error.empty()) << o.usage_error;
  ASSERT_EQ(o.cores.size(), cores.size());
  EXPECT_EQ(o.cores[0].verdict, CoreVerdict::Passed);
  EXPECT_EQ(o.cores[1].verdict, CoreVerdict::Suspect);
  EXPECT_EQ(o.cores[1].suspect_check, "one");
  // Where this system has no boot id (Windows), another boot cannot be told
  // from this one: suspect all the same, with no cause named.
  EXPECT_EQ(o.cores[1].suspect_cause, current_boot_id().empty() ? "" : kSuspectAfterReboot);
  EXPECT_EQ(o.cores[1].passes, 0u) << "not screened again: it may hang again";
  for (size_t i = 2; i < cores.size(); ++i) EXPECT_EQ(o.cores[i].verdict, CoreVerdict::Passed);
  ASSERT_EQ(o.resumed_from_state.size(), 2u);
}

// The resume rule for the core under test when the process stopped, by the
// boot the state was written in: another boot (a reboot) or no boot id (a
// state from before it) judge it suspect; the same boot (killed from
// outside) retests it first and names it only if that retest fails; a
// second death on the same boot in its retest judges it suspect.
TEST(Screen, AResumeJudgesTheCoreUnderTestByTheBootItStoppedIn) {
  const Machine m = describe_machine();
  const auto cpus = allowed_test_cpus(m);
  const auto cores = physical_cores(m, cpus, 1);
  if (cores.size() < 2) GTEST_SKIP() << "needs two cores (the one under test is not the first); 1 allowed";
  const std::string boot = current_boot_id();
  if (boot.empty()) GTEST_SKIP() << "no boot id on this system";
  const PhysicalCore& cut = cores.back();
  struct Case {
    const char* name;
    std::string boot_id;
    bool died_in_retest; // the state already held it as interrupted: this was its retest
    bool bad;            // its checks go wrong on the retest
    CoreVerdict verdict;
    const char* cause;
    bool retested;
  };
  const Case cases[] = {
      {"a state from before the boot id", "", false, false, CoreVerdict::Suspect, "", false},
      {"a reboot", "00000000-0000-4000-8000-000000000000", false, false, CoreVerdict::Suspect, kSuspectAfterReboot,
       false},
      {"killed from outside, sound", boot, false, false, CoreVerdict::Passed, "", true},
      {"killed from outside, bad", boot, false, true, CoreVerdict::WrongAnswer, "", true},
      {"killed again in its retest", boot, true, false, CoreVerdict::Suspect, kSuspectDiedTwice, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempState f("boot");
    ScreenConfig c = config(cpus, {fake_check("one", k.bad ? cut.cpus.front() : ~0u)});
    c.retests = 2;
    c.state_path = f.path;
    {
      ScreenConfig first = c;
      first.checks = {fake_check("one", ~0u)};
      run_screen(m, first, nullptr); // the signature
      std::string error;
      ScreenState st = *load_state(f.path, error);
      st.cores.clear();
      st.finished = false;
      st.under_test = ScreenState::UnderTest{cut, "one", "2027-01-01T00:00:00.000Z"};
      st.boot_id = k.boot_id;
      if (k.died_in_retest) st.interrupted = ScreenState::UnderTest{cut, "one", "2026-12-31T00:00:00.000Z"};
      ASSERT_EQ(save_state(f.path, st), "");
    }
    std::vector<std::vector<unsigned>> order;
    const ScreenOutcome o = run_screen(m, c, [&](const PhysicalCore& core, size_t, size_t, const CoreResult* r) {
      if (!r) order.push_back(core.cpus);
    });
    ASSERT_TRUE(o.usage_error.empty() && o.resource_error.empty()) << o.usage_error << o.resource_error;
    ASSERT_EQ(o.cores.size(), cores.size());
    const CoreResult& r = o.cores.back();
    EXPECT_EQ(r.verdict, k.verdict);
    EXPECT_EQ(r.suspect_cause, k.cause);
    ASSERT_EQ(r.interrupted.has_value(), k.retested || k.died_in_retest);
    if (r.interrupted) {
      EXPECT_EQ(r.interrupted->check, "one");
    }
    EXPECT_EQ(r.passes != 0, k.retested) << "a suspect core is not screened again: it may hang again";
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front() == cut.cpus, k.retested) << "the interrupted core is retested first";
    EXPECT_EQ(order.size(), k.retested ? cores.size() : cores.size() - 1);
    for (size_t i = 0; i + 1 < cores.size(); ++i) EXPECT_EQ(o.cores[i].verdict, CoreVerdict::Passed);
    EXPECT_EQ(o.retested_first.has_value(), k.retested);
    std::string error;
    const auto end = load_state(f.path, error);
    ASSERT_TRUE(end) << error;
    EXPECT_EQ(end->boot_id, boot);
    EXPECT_FALSE(end->interrupted) << "its retest judged it";
    EXPECT_TRUE(end->finished);
  }
}

TEST(Screen, AStateFromAnotherScreeningIsRefused) {
  const Machine m = describe_machine();
  const auto cpus = allowed_test_cpus(m);
  TempState f("other");
  ScreenConfig c = config({cpus.front()}, {fake_check("one", ~0u)});
  c.state_path = f.path;
  ScreenState other;
  other.signature = {{"cpus", {cpus.front()}}, {"smt", 2}};
  ASSERT_EQ(save_state(f.path, other), "");
  const ScreenOutcome o = run_screen(m, c, nullptr);
  EXPECT_NE(o.usage_error.find("belongs to another screening (--smt was 2, now 1)"), std::string::npos)
      << o.usage_error;
  EXPECT_TRUE(o.cores.empty());
  // Finished, it is still another screening's verdicts: refused, not overwritten.
  other.finished = true;
  ASSERT_EQ(save_state(f.path, other), "");
  const ScreenOutcome done = run_screen(m, c, nullptr);
  EXPECT_NE(done.usage_error.find("(--smt was 2, now 1)"), std::string::npos) << done.usage_error;
  std::string error;
  const auto kept = load_state(f.path, error);
  ASSERT_TRUE(kept) << error;
  EXPECT_EQ(kept->signature, other.signature);
  // A state of the default mode is another screening to --smt 1.
  other.signature = {{"cpus", {cpus.front()}}, {"smt", "each"}};
  other.finished = false;
  ASSERT_EQ(save_state(f.path, other), "");
  const ScreenOutcome each = run_screen(m, c, nullptr);
  EXPECT_NE(each.usage_error.find("(--smt was each, now 1)"), std::string::npos) << each.usage_error;
  std::ofstream(f.path) << "{ not json";
  const ScreenOutcome bad = run_screen(m, c, nullptr);
  EXPECT_NE(bad.resource_error.find("not a screening state"), std::string::npos) << bad.resource_error;
}

TEST(Screen, AStateFileThatCannotBeWrittenStopsBeforeAnyWork) {
  const Machine m = describe_machine();
  std::atomic<unsigned> passes{0};
  ScreenConfig c =
      config(allowed_test_cpus(m), {Check{"one", kReference, 64, [&](unsigned) {
                                            ++passes;
                                            return PassOutcome{true, kReference, {}, 0, {}, {}, {}, {}, 0, 0, 0, {}};
                                          }}});
  c.state_path = "/nonexistent-dir/state.json";
  const ScreenOutcome o = run_screen(m, c, nullptr);
  EXPECT_FALSE(o.resource_error.empty());
  EXPECT_EQ(passes.load(), 0u);
}

TEST(Screen, StateRoundTripsEveryField) {
  ScreenState s;
  s.signature = {{"cpus", {3, 4, 5, 7}}};
  CoreResult r;
  r.core = {0, 3, "performance", {3, 7}};
  r.verdict = CoreVerdict::WrongAnswer;
  r.passes = 40, r.wrong = 2, r.retests = 3, r.reproduced = 1;
  Failure fl;
  fl.cpu = 7, fl.check = "memory", fl.round = 5, fl.expected = 1, fl.actual = 2, fl.checkpoint = 4;
  fl.memory = check::MemoryMismatch{0x1000, 0xff, 0xfe};
  fl.memory_mismatches = 1, fl.time = "t", fl.seconds = 1.5, fl.retests = 3, fl.reproduced = 1;
  fl.condition = "steps";
  fl.threads = "together";
  r.failures = {fl};
  r.conditions = {{"idle", 30, 0, 0}, {"steps", 10, 2, 9}};
  r.wall_seconds = 2.5, r.judged_seconds = {2.25, 2.0};
  r.alone_retests = {{"memory", "steps", 3, 12, 0}, {"memory", "steps", 7, 11, 4}};
  telemetry::WindowTelemetry w;
  w.samples = 3, w.max_temp_c = 71.5, w.sensor = "Tctl", w.min_clock_mhz = 2900, w.mean_clock_mhz = 3400;
  w.clock_source = "aperf_mperf", w.mce = 0, w.dfr = 2; // throttle unknown
  r.telemetry = w;
  s.cores = {r};
  s.under_test = ScreenState::UnderTest{{0, 4, "", {4}}, "avx2", "since"};
  s.interrupted = s.under_test;
  s.boot_id = "0d4f2b1c-7a9e-4c3b-9f0e-5a6b7c8d9e0f";
  CoreResult cut;
  cut.core = {0, 5, "", {5}};
  cut.verdict = CoreVerdict::Suspect;
  cut.suspect_check = "avx2", cut.suspect_since = "since", cut.suspect_cause = kSuspectDiedTwice;
  cut.interrupted = Interruption{"memory", "before"};
  cut.judged_seconds = {0};
  s.cores.push_back(cut);
  ScreenState back;
  ASSERT_EQ(from_json(nlohmann::json::parse(to_json(s).dump()), back), "");
  EXPECT_EQ(to_json(back), to_json(s));
  ASSERT_EQ(back.cores.size(), 2u);
  EXPECT_EQ(back.boot_id, s.boot_id);
  ASSERT_TRUE(back.interrupted);
  EXPECT_EQ(back.interrupted->check, "avx2");
  EXPECT_EQ(back.cores[1].suspect_cause, kSuspectDiedTwice);
  ASSERT_TRUE(back.cores[1].interrupted);
  EXPECT_EQ(back.cores[1].interrupted->since, "before");
  // A boot id not of the kernel's shape, or a cause it does not write, is refused.
  for (const auto& [key, value] : {std::pair{"boot_id", "x; rm"}, std::pair{"suspect_cause", "power"}}) {
    nlohmann::json j = to_json(s);
    (std::string(key) == "boot_id" ? j[key] : j["cores"][1][key]) = value;
    EXPECT_NE(from_json(j, back), "") << key;
  }
  s.cores.pop_back();
  s.interrupted.reset();
  ASSERT_EQ(from_json(to_json(s), back), "");
  ASSERT_EQ(back.cores.size(), 1u);
  EXPECT_EQ(back.cores[0].failures[0].memory->actual, 0xfeu);
  EXPECT_EQ(back.under_test->core.core, 4);
  EXPECT_EQ(back.cores[0].failures[0].condition, "steps");
  EXPECT_EQ(back.cores[0].failures[0].threads, "together");
  ASSERT_EQ(back.cores[0].conditions.size(), 2u);
  EXPECT_EQ(back.cores[0].conditions[1].steps, 9u);
  EXPECT_EQ(back.cores[0].judged_seconds, (std::vector<double>{2.25, 2.0}));
  ASSERT_TRUE(back.cores[0].telemetry);
  EXPECT_EQ(back.cores[0].telemetry->dfr, 2u);
  EXPECT_FALSE(back.cores[0].telemetry->throttle) << "unknown must stay unknown, not 0";
  // A failure of a state written before a core's steps has no threads; one of another name is refused.
  nlohmann::json old = to_json(s);
  old["cores"][0]["failures"][0].erase("threads");
  ASSERT_EQ(from_json(old, back), "");
  EXPECT_EQ(back.cores[0].failures[0].threads, "");
  old["cores"][0]["failures"][0]["threads"] = "beside";
  EXPECT_NE(from_json(old, back), "");
  ASSERT_EQ(from_json(to_json(s), back), "");
  ASSERT_EQ(back.cores.size(), 1u);
  ASSERT_EQ(back.cores[0].alone_retests.size(), 2u);
  EXPECT_EQ(back.cores[0].alone_retests[1].cpu, 7u);
  EXPECT_EQ(back.cores[0].alone_retests[1].wrong, 4u);
  // A state written before the retests alone has none and still loads; one
  // that names a CPU of another core, or more wrong than passes, is refused.
  nlohmann::json before = to_json(s);
  before["cores"][0].erase("alone_retests");
  ASSERT_EQ(from_json(before, back), "");
  EXPECT_TRUE(back.cores[0].alone_retests.empty());
  const std::pair<const char*, nlohmann::json> forged[] = {
      {"cpu", 5}, {"wrong", 13}, {"condition", "all"}, {"passes", -1}};
  for (const auto& [key, value] : forged) {
    nlohmann::json j = to_json(s);
    j["cores"][0]["alone_retests"][0][key] = value;
    EXPECT_NE(from_json(j, back), "") << key;
  }
}

// A state names each CPU once, only CPUs its screening covers, only its
// own checks, and a check under test in the shape the screening writes;
// anything else is forged or corrupt, and refused.
TEST(Screen, AStateWithDuplicateCoresForeignCpusOrUnknownChecksIsRefused) {
  ScreenState s;
  s.signature = {{"cpus", {3, 4, 7}}, {"checks", {"memory", "avx2", "warmup-sse2"}}};
  CoreResult r;
  r.core = {0, 3, "", {3, 7}};
  r.verdict = CoreVerdict::Passed;
  r.passes = 4;
  r.judged_seconds = {1, 1};
  r.alone_retests = {{"avx2", "idle", 3, 2, 0}};
  s.cores = {r};
  s.under_test = ScreenState::UnderTest{{0, 4, "", {4}}, "avx2", "since"};
  const nlohmann::json good = to_json(s);
  ScreenState back;
  ASSERT_EQ(from_json(good, back), "");
  const nlohmann::json core = good["cores"][0];
  nlohmann::json failure = {{"cpu", 3},
                            {"check", "nosuch"},
                            {"digest_bits", 64},
                            {"round", 1},
                            {"seconds", 0.5},
                            {"time", "t"},
                            {"expected", 1},
                            {"actual", 2},
                            {"checkpoint", nullptr},
                            {"memory_mismatches", 0},
                            {"retests", 0},
                            {"reproduced", 0},
                            {"memory", nullptr}};
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> change;
    bool refused;
  };
  const Case cases[] = {
      {"the same core twice", [&](auto& j) { j["cores"].push_back(core); }, true},
      {"a core sharing a CPU", [&](auto& j) { j["cores"].push_back(core), j["cores"][1]["core"]["cpus"] = {7}; }, true},
      {"a core on a CPU not screened",
       [](auto& j) {
         j["cores"][0]["core"]["cpus"] = {3, 99};
       },
       true},
      {"under test on a judged CPU", [](auto& j) { j["under_test"]["core"]["cpus"] = {7}; }, true},
      {"under test on a CPU not screened", [](auto& j) { j["under_test"]["core"]["cpus"] = {5}; }, true},
      {"a failure of an unknown check",
       [&](auto& j) {
         j["cores"][0]["verdict"] = "wrong answer", j["cores"][0]["wrong"] = 1;
         j["cores"][0]["failures"] = {failure};
       },
       true},
      {"an alone retest of an unknown check", [](auto& j) { j["cores"][0]["alone_retests"][0]["check"] = "x"; }, true},
      {"escapes as the check under test", [](auto& j) { j["under_test"]["check"] = "\x1b[2J\x1b[31mPWNED"; }, true},
      {"a suspect check not of the screening",
       [](auto& j) { j["cores"][0]["verdict"] = "suspect", j["cores"][0]["suspect_check"] = "sse2"; }, true},
      {"an unknown condition", [](auto& j) { j["under_test"]["check"] = "avx2 under hot"; }, true},
      {"a label with more after it", [](auto& j) { j["under_test"]["check"] = "avx2 on CPU 4 alone; rm -rf"; }, true},
      {"the signature's checks not a list", [](auto& j) { j["signature"]["checks"] = "avx2"; }, true},
      // What the screening itself writes is taken.
      {"a retest on the threads together",
       [](auto& j) { j["under_test"]["check"] = "retest under steps on its threads together"; }, false},
      {"a check alone, retesting a failure together",
       [](auto& j) { j["under_test"]["check"] = "avx2 under heat on CPU 4 alone, retesting its failure together"; },
       false},
      {"a warm-up answer", [](auto& j) { j["under_test"]["check"] = "warmup-sse2"; }, false},
      {"a suspect core",
       [](auto& j) { j["cores"][0]["verdict"] = "suspect", j["cores"][0]["suspect_check"] = "memory"; }, false},
  };
  for (const Case& c : cases) {
    nlohmann::json j = good;
    c.change(j);
    EXPECT_EQ(from_json(j, back) != "", c.refused) << c.what << ": " << from_json(j, back);
  }
}

#ifndef _WIN32
// nlohmann keeps the last of two equal keys: a state file with one given
// twice is refused, at any depth, and the same keys in two objects are not.
TEST(Screen, AStateFileWithADuplicateKeyIsRefused) {
  TempState f("duplicate-key");
  ScreenState s;
  s.signature = {{"cpus", {3}}, {"checks", {"avx2"}}};
  const std::string text = to_json(s).dump();
  const std::pair<std::string, bool> cases[] = {
      {text, false},
      {text.substr(0, text.size() - 1) + ",\"finished\":true}", true},
      {std::string(text).replace(text.find("\"cpus\""), 6, "\"cpus\":[4],\"cpus\""), true},
  };
  for (const auto& [content, refused] : cases) {
    std::ofstream(f.path) << content;
    std::string error;
    const auto loaded = load_state(f.path, error);
    EXPECT_EQ(!error.empty(), refused) << content << ": " << error;
    if (refused) {
      EXPECT_NE(error.find("given twice"), std::string::npos) << error;
    }
    EXPECT_EQ(loaded.has_value(), !refused);
  }
}

namespace {

// A two-CPU AMD-like tree (one package, cores 0 and 1): k10temp's Tctl for
// the package, cpufreq clocks, the MCE and DFR interrupt lines, no throttle
// counters.
struct TelemetryTree {
  std::filesystem::path dir;
  std::vector<unsigned> cpus;
  uint64_t mce[2] = {0, 0}, dfr[2] = {0, 0};
  TelemetryTree() {
    dir = std::filesystem::temp_directory_path() /
          ("kxstress-screen-telemetry-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::remove_all(dir);
    write("sys/class/hwmon/hwmon0/name", "k10temp");
    write("sys/class/hwmon/hwmon0/temp1_label", "Tctl");
  }
  ~TelemetryTree() { std::filesystem::remove_all(dir); }
  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories((dir / rel).parent_path());
    const std::string tmp = (dir / rel).string() + ".tmp";
    std::ofstream(tmp) << text << "\n";
    std::filesystem::rename(tmp, dir / rel);
  }
  // Tctl in C and each of `cpus`' clocks in MHz; the interrupt counts as they stand.
  void set(int tctl, int mhz0, int mhz1) const {
    write("sys/devices/system/cpu/online", std::to_string(cpus[0]) + "," + std::to_string(cpus[1]));
    write("sys/class/hwmon/hwmon0/temp1_input", std::to_string(tctl * 1000));
    const int mhz[2] = {mhz0, mhz1};
    std::string head = "     ", dfr_line = " DFR:", mce_line = " MCE:";
    for (int k = 0; k < 2; ++k) {
      write("sys/devices/system/cpu/cpu" + std::to_string(cpus[size_t(k)]) + "/cpufreq/scaling_cur_freq",
            std::to_string(mhz[k] * 1000));
      head += "      CPU" + std::to_string(cpus[size_t(k)]);
      dfr_line += " " + std::to_string(dfr[k]);
      mce_line += " " + std::to_string(mce[k]);
    }
    write("proc/interrupts",
          head + "\n" + dfr_line + "   Deferred Error APIC interrupts\n" + mce_line + "   Machine check exceptions\n");
  }
};

} // namespace

// Each core's telemetry is that of its own time under test: what happens
// before its window opens (the previous core's values, events between cores)
// is not its, and only its own CPUs' clocks count.
TEST(Screen, EachCoreCarriesTheTelemetryOfItsOwnWindow) {
  const Machine m = describe_machine();
  const auto cores = physical_cores(m, allowed_test_cpus(m), 1);
  if (cores.size() < 2) GTEST_SKIP() << "needs two cores to pin to";
  // The tree's CPU k stands for core k: its package and core as the machine has them.
  TelemetryTree tree;
  for (int k = 0; k < 2; ++k) {
    const std::string base = "sys/devices/system/cpu/cpu" + std::to_string(cores[size_t(k)].cpus.front());
    tree.write(base + "/topology/physical_package_id", std::to_string(cores[size_t(k)].package));
    tree.write(base + "/topology/core_id", std::to_string(cores[size_t(k)].core));
  }
  const unsigned cpu0 = cores[0].cpus.front(), cpu1 = cores[1].cpus.front();
  tree.cpus = {cpu0, cpu1};
  tree.set(40, 1000, 1000);
  ::setenv("KXSTRESS_SYSFS_ROOT", tree.dir.c_str(), 1);
  telemetry::Session tel(m);
  ::unsetenv("KXSTRESS_SYSFS_ROOT");
  ASSERT_TRUE(tel.telemetry().has("temperatures") && tel.telemetry().has("clock") &&
              tel.telemetry().has("machine_checks"))
      << tree.dir;
  ASSERT_FALSE(tel.telemetry().has("thermal_throttle"));
  telemetry::Window window;
  tel.on_sample([&](const telemetry::Telemetry& t, const telemetry::Sample& s) { window.add(t, s); });

  // Core 0 takes a deferred error during its checks; between the cores come
  // a machine check and another deferred error, in no core's window.
  std::atomic<bool> dfr_sent{false};
  Check check{"one", kReference, 64, [&](unsigned cpu) {
                if (cpu == cpu0 && !dfr_sent.exchange(true)) {
                  tree.dfr[0] = 1;
                  tree.set(60, 2000, 900);
                }
                PassOutcome p;
                p.digest = kReference;
                return p;
              }};
  ScreenConfig c = config({cpu0, cpu1}, {check});
  watch_core_telemetry(c, tel, window);
  tel.start(m, {cpu0, cpu1}, std::nullopt);
  const ScreenOutcome o = run_screen(m, c, [&](const PhysicalCore& core, size_t, size_t, const CoreResult* r) {
    if (!r && core.cpus.front() == cpu1) tree.set(70, 900, 3000);
    if (r && core.cpus.front() == cpu0) {
      tree.mce[1] = 1, tree.dfr[1] = 1;
      tree.set(70, 900, 3000);
    }
  });
  tel.stop();
  tel.on_sample({});
  ASSERT_EQ(o.cores.size(), 2u);
  const struct {
    double temp, clock;
    uint64_t dfr;
  } want[] = {{60, 2000, 1}, {70, 3000, 0}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("core " + std::to_string(i));
    ASSERT_TRUE(o.cores[i].telemetry);
    const telemetry::WindowTelemetry& w = *o.cores[i].telemetry;
    EXPECT_GE(w.samples, 1u);
    EXPECT_EQ(w.max_temp_c, want[i].temp);
    EXPECT_EQ(w.sensor, "Tctl");
    EXPECT_EQ(w.min_clock_mhz, want[i].clock);
    EXPECT_EQ(w.mean_clock_mhz, want[i].clock);
    EXPECT_EQ(w.clock_source, "cpufreq");
    EXPECT_EQ(w.mce, 0u);
    EXPECT_EQ(w.dfr, want[i].dfr);
    EXPECT_FALSE(w.throttle) << "no throttle counters: unknown, not 0";
    const nlohmann::json j = telemetry::window_json(w);
    EXPECT_TRUE(j["throttle"].is_null());
    EXPECT_EQ(j["max_temp_c"], want[i].temp);
  }
}
#endif

TEST(Screen, ConditionsParseFromTheirNames) {
  using C = Condition;
  const struct {
    const char* list;
    std::vector<C> want; // empty: refused
  } cases[] = {
      {"idle", {C::Idle}},
      {"all", {C::Idle, C::Heat, C::Steps}},
      {"steps,heat", {C::Steps, C::Heat}},
      {"heat", {C::Heat}},
      {"", {}},
      {"idle,", {}},
      {"idle,idle", {}},
      {"hot", {}},
      {"all,idle", {}},
  };
  for (const auto& k : cases) {
    std::string error;
    const auto got = parse_conditions(k.list, error);
    if (k.want.empty()) {
      EXPECT_FALSE(got) << k.list;
      EXPECT_FALSE(error.empty()) << k.list;
    } else {
      ASSERT_TRUE(got) << k.list << ": " << error;
      EXPECT_EQ(*got, k.want) << k.list;
    }
  }
}

namespace {
// Two allowed CPUs described as the two threads of the first one's core, so
// that a core's steps run on real CPUs; false when fewer are allowed.
bool two_threads_of_one_core(Machine& m, std::vector<unsigned>& cpus) {
  if (cpus.size() < 2) return false;
  cpus.resize(2);
  const Cpu* first = find_cpu(m, cpus[0]);
  for (Cpu& k : m.cpus)
    if (first && k.index == cpus[1]) k.package = first->package, k.core = first->core;
  return first != nullptr;
}
} // namespace

// By default a core's threads are screened one at a time and then together:
// every pass on the first thread, with nothing else of the core running,
// then every pass on the second alike, then both at once.
TEST(Screen, TheDefaultScreensEachThreadAloneThenBothTogether) {
  Machine m = describe_machine();
  auto cpus = allowed_test_cpus(m);
  if (!two_threads_of_one_core(m, cpus)) GTEST_SKIP() << "needs two CPUs for one core's two threads; 1 allowed";
  std::mutex mu;
  struct Pass {
    unsigned cpu;
    int beside; // passes of the core running when it began, itself included
  };
  std::vector<Pass> order;
  std::atomic<int> running{0};
  auto busy = [&](const std::string& name) {
    return Check{name, kReference, 64, [&](unsigned cpu) {
                   {
                     const std::lock_guard lock(mu); // counted and logged at once: the log's order is the count's
                     order.push_back({cpu, ++running});
                   }
                   const auto t0 = std::chrono::steady_clock::now();
                   while (std::chrono::steady_clock::now() - t0 < std::chrono::microseconds(300)) {
                   }
                   --running;
                   return PassOutcome{true, kReference, {}, 0, {}, {}, {}, {}, 0, 0, 0, {}};
                 }};
  };
  ScreenConfig c = config(cpus, {busy("one"), busy("two")});
  c.smt = ScreenConfig{}.smt; // the default
  c.per_core_ms = 600;
  const ScreenOutcome o = run_screen(m, c, nullptr);
  ASSERT_EQ(o.cores.size(), 1u);
  const CoreResult& r = o.cores[0];
  EXPECT_EQ(r.verdict, CoreVerdict::Passed);
  ASSERT_EQ(r.core.cpus, cpus);
  // The passes in the order they began: the first CPU's, the second's, then both mixed.
  size_t at = 0;
  while (at < order.size() && order[at].cpu == cpus[0]) EXPECT_EQ(order[at++].beside, 1) << "first thread alone";
  const size_t first_alone = at;
  while (at < order.size() && order[at].cpu == cpus[1]) EXPECT_EQ(order[at++].beside, 1) << "second thread alone";
  const size_t second_alone = at - first_alone;
  size_t on[2] = {0, 0};
  int most = 0;
  for (; at < order.size(); ++at) ++on[order[at].cpu == cpus[1]], most = std::max(most, order[at].beside);
  EXPECT_GT(first_alone, 1u);
  EXPECT_GT(second_alone, 1u);
  EXPECT_GT(on[0], 1u) << "no step with both threads";
  EXPECT_GT(on[1], 1u) << "no step with both threads";
  EXPECT_EQ(most, 2) << "the threads of the last step never ran at once";
  // The judged time and the passes are each CPU's over all its steps.
  ASSERT_EQ(r.judged_seconds.size(), 2u);
  EXPECT_GT(r.judged_seconds[0], 0);
  EXPECT_GT(r.judged_seconds[1], 0);
  EXPECT_EQ(r.passes, order.size());
  EXPECT_EQ(r.checks.at(cpus[1]).at("one") + r.checks.at(cpus[1]).at("two"), second_alone + on[1]);

  // --smt 1 keeps to the first thread, alone.
  order.clear();
  c.smt = Smt::One;
  const ScreenOutcome first = run_screen(m, c, nullptr);
  ASSERT_EQ(first.cores.size(), 1u);
  EXPECT_EQ(first.cores[0].core.cpus, std::vector<unsigned>{cpus[0]});
  ASSERT_FALSE(order.empty());
  for (const Pass& p : order) EXPECT_EQ(p.cpu, cpus[0]);
}

// A check wrong only on the second thread, alone on its core or only beside
// its sibling: the failures name that CPU and the step, and the core's
// other steps pass. The state file's label says which step runs.
TEST(Screen, AFaultOfOneThreadNamesThatCpuAndWhetherItRanAloneOrTogether) {
  Machine m = describe_machine();
  auto cpus = allowed_test_cpus(m);
  if (!two_threads_of_one_core(m, cpus)) GTEST_SKIP() << "needs two CPUs for one core's two threads; 1 allowed";
  for (const std::string when : {"alone", "together"}) {
    TempState f(("thread-" + when).c_str());
    const std::string label = when == "alone" ? fmt::format(" on CPU {} alone", cpus[1]) : " on its threads together";
    const Check faulty{"one", kReference, 64, [&](unsigned cpu) {
                         std::string error;
                         const auto st = load_state(f.path, error);
                         const std::string under = st && st->under_test ? st->under_test->check : "";
                         const bool hit = under.size() >= label.size() &&
                                          under.compare(under.size() - label.size(), label.size(), label) == 0;
                         PassOutcome p;
                         p.digest = cpu == cpus[1] && hit ? kReference ^ 1 : kReference;
                         return p;
                       }};
    ScreenConfig c = config(cpus, {faulty});
    c.smt = Smt::Each;
    c.per_core_ms = 60;
    c.state_path = f.path;
    const ScreenOutcome o = run_screen(m, c, nullptr);
    ASSERT_EQ(o.cores.size(), 1u) << when;
    const CoreResult& r = o.cores[0];
    EXPECT_EQ(r.verdict, CoreVerdict::WrongAnswer) << when;
    ASSERT_FALSE(r.failures.empty()) << when;
    for (const Failure& fl : r.failures) {
      EXPECT_EQ(fl.cpu, cpus[1]) << when;
      EXPECT_EQ(fl.threads, when);
      EXPECT_EQ(fl.condition, "idle");
    }
    EXPECT_LT(r.wrong, r.passes) << "the other steps went wrong too: " << when;
    EXPECT_EQ(r.retests, 3u) << when;
  }
}

// A check wrong with the core's threads together is retested on each thread
// alone, its sibling idle: the fault that needs both busy passes alone, a
// thread's own fault fails alone too, and a fault seen only alone brings no
// retest. The state names the retest while it runs.
TEST(Screen, AFailureTogetherIsRetestedOnEachThreadAlone) {
  Machine m = describe_machine();
  auto cpus = allowed_test_cpus(m);
  if (!two_threads_of_one_core(m, cpus)) GTEST_SKIP() << "needs two CPUs for one core's two threads; 1 allowed";
  const std::string together = " on its threads together", retest = ", retesting its failure together";
  const auto ends = [](const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  };
  const struct {
    const char* what;
    std::function<bool(const std::string& under)> wrong_on_second; // given what the state names under test
    bool retested, second_wrong_alone;
  } cases[] = {
      {"needs both threads busy", [&](const std::string& u) { return ends(u, together); }, true, false},
      {"the second thread's own", [](const std::string&) { return true; }, true, true},
      {"only alone", [&](const std::string& u) { return !ends(u, together) && !ends(u, retest); }, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TempState f("alone-retest");
    std::mutex mu;
    std::set<std::string> labels;
    const Check faulty{"one", kReference, 64, [&](unsigned cpu) {
                         std::string error;
                         const auto st = load_state(f.path, error);
                         const std::string under = st && st->under_test ? st->under_test->check : "";
                         {
                           const std::lock_guard lock(mu);
                           labels.insert(under);
                         }
                         PassOutcome p;
                         p.digest = cpu == cpus[1] && k.wrong_on_second(under) ? kReference ^ 1 : kReference;
                         return p;
                       }};
    ScreenConfig c = config(cpus, {faulty, fake_check("two", UINT_MAX)});
    c.smt = Smt::Each;
    c.per_core_ms = 120;
    c.state_path = f.path;
    const ScreenOutcome o = run_screen(m, c, nullptr);
    ASSERT_EQ(o.cores.size(), 1u);
    const CoreResult& r = o.cores[0];
    EXPECT_EQ(r.verdict, CoreVerdict::WrongAnswer);
    const std::string summary = alone_retest_summary(r);
    if (!k.retested) {
      EXPECT_TRUE(r.alone_retests.empty());
      EXPECT_EQ(summary, "");
      continue;
    }
    // Only the check that went wrong, once on each thread, first thread first.
    ASSERT_EQ(r.alone_retests.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(r.alone_retests[i].check, "one");
      EXPECT_EQ(r.alone_retests[i].condition, "idle");
      EXPECT_EQ(r.alone_retests[i].cpu, cpus[i]);
      EXPECT_GE(r.alone_retests[i].passes, 1u);
    }
    EXPECT_EQ(r.alone_retests[0].wrong, 0u);
    EXPECT_EQ(r.alone_retests[1].wrong != 0, k.second_wrong_alone);
    if (k.second_wrong_alone) {
      EXPECT_EQ(r.alone_retests[1].wrong, r.alone_retests[1].passes) << "wrong on every pass";
      EXPECT_EQ(summary, fmt::format("one: wrong on CPU {} alone too", cpus[1]));
    } else {
      EXPECT_EQ(summary, fmt::format("one: right on each thread alone ({} passes): wrong only with both threads busy",
                                     r.alone_retests[0].passes + r.alone_retests[1].passes));
    }
    for (unsigned cpu : cpus) EXPECT_EQ(labels.count(fmt::format("one on CPU {} alone{}", cpu, retest)), 1u) << cpu;
    // The retests alone are not the core's passes: every failure is of a step.
    for (const Failure& fl : r.failures) EXPECT_NE(fl.threads, "");
  }
}

#ifdef __linux__
namespace {
size_t threads_now() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
} // namespace

// The library's stress runs on every other CPU under the heat condition and
// under no other: counted as the process's threads from inside a pass.
TEST(Screen, HeatRunsOnTheOtherCpusOnlyUnderTheHeatCondition) {
  const Machine m = describe_machine();
  auto cpus = allowed_test_cpus(m);
  if (cpus.size() < 2) GTEST_SKIP() << "needs a second CPU for the heat; 1 allowed";
  if (cpus.size() > 4) cpus.resize(4);
  std::atomic<size_t> most{0};
  const Check counting{"count", kReference, 64, [&](unsigned) {
                         size_t n = threads_now(), seen = most.load();
                         while (n > seen && !most.compare_exchange_weak(seen, n)) {
                         }
                         return PassOutcome{true, kReference, {}, 0, {}, {}, {}, {}, 0, 0, 0, {}};
                       }};
  const size_t idle = threads_now();
  for (const Condition cond : {Condition::Idle, Condition::Heat, Condition::Steps}) {
    most = 0;
    ScreenConfig c = config({cpus.front()}, {counting});
    c.conditions = {cond};
    c.heat = Workload::Sse2, c.heat_cpus = cpus;
    const ScreenOutcome o = run_screen(m, c, nullptr);
    ASSERT_EQ(o.cores.size(), 1u) << condition_name(cond);
    EXPECT_EQ(o.cores[0].verdict, CoreVerdict::Passed);
    // The thread under test, plus one per other CPU with heat.
    EXPECT_EQ(most.load(), idle + 1 + (cond == Condition::Heat ? cpus.size() - 1 : 0)) << condition_name(cond);
  }
}

// A core that goes wrong only while the others heat it: every condition is
// judged, the verdict says which it covers, the failures name the heat, the
// state named the condition under test, and the retests run under heat too
// (so they reproduce).
TEST(Screen, EachConditionIsJudgedAndAFaultNamesItsCondition) {
  const Machine m = describe_machine();
  auto cpus = allowed_test_cpus(m);
  if (cpus.size() < 2) GTEST_SKIP() << "needs a second CPU for the heat; 1 allowed";
  if (cpus.size() > 3) cpus.resize(3);
  TempState f("conditions");
  const size_t idle = threads_now();
  std::atomic<unsigned> labelled{0}, looked{0};
  const Check hot{"hot", kReference, 64, [&](unsigned) {
                    std::string error;
                    const auto st = load_state(f.path, error);
                    const bool heated = threads_now() > idle + 1;
                    ++looked;
                    if (st && st->under_test &&
                        (st->under_test->check == (heated ? "hot under heat" : "hot under idle") ||
                         st->under_test->check == "hot under steps" || st->under_test->check == "retest under heat"))
                      ++labelled;
                    PassOutcome p;
                    p.digest = heated ? kReference ^ 4 : kReference;
                    return p;
                  }};
  ScreenConfig c = config({cpus.front()}, {hot});
  c.conditions = {Condition::Idle, Condition::Heat, Condition::Steps};
  c.heat = Workload::Sse2, c.heat_cpus = cpus;
  c.per_core_ms = 60;
  c.state_path = f.path;
  const ScreenOutcome o = run_screen(m, c, nullptr);
  ASSERT_TRUE(o.resource_error.empty() && o.usage_error.empty()) << o.resource_error << o.usage_error;
  ASSERT_EQ(o.cores.size(), 1u);
  const CoreResult& r = o.cores[0];
  EXPECT_EQ(r.verdict, CoreVerdict::WrongAnswer);
  ASSERT_EQ(r.conditions.size(), 3u);
  const char* names[] = {"idle", "heat", "steps"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.conditions[i].condition, names[i]);
    EXPECT_GT(r.conditions[i].passes, 0u) << names[i];
    EXPECT_EQ(r.conditions[i].wrong != 0, i == 1) << names[i];
  }
  EXPECT_EQ(r.wrong, r.conditions[1].wrong);
  EXPECT_EQ(r.passes, r.conditions[0].passes + r.conditions[1].passes + r.conditions[2].passes);
  ASSERT_FALSE(r.failures.empty());
  for (const Failure& fl : r.failures) EXPECT_EQ(fl.condition, "heat");
  EXPECT_EQ(r.retests, 3u);
  EXPECT_EQ(r.reproduced, 3u) << "the retests ran without the heat the fault needs";
  EXPECT_EQ(labelled.load(), looked.load()) << "the state did not name the condition under test";
  // The state file carries the coverage for a resume's report.
  std::string error;
  const auto end = load_state(f.path, error);
  ASSERT_TRUE(end) << error;
  ASSERT_EQ(end->cores.size(), 1u);
  EXPECT_EQ(to_json(*end)["cores"][0]["conditions"],
            to_json(ScreenState{{}, {r}, {}, true, {}, {}})["cores"][0]["conditions"]);
}

// Under the steps condition the core's load comes in bursts: a pass, then
// every thread of the core idle for kStepIdleMicroseconds, then the next
// pass on all of them at once. Two allowed CPUs stand in for the two
// threads of one core.
TEST(Screen, StepsBurstTheCoreThreadsTogetherAfterAnIdle) {
  Machine m = describe_machine();
  auto cpus = allowed_test_cpus(m);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs for one core's two threads; 1 allowed";
  cpus.resize(2);
  Cpu* second = nullptr;
  for (Cpu& k : m.cpus)
    if (k.index == cpus[1]) second = &k;
  const Cpu* first = find_cpu(m, cpus[0]);
  ASSERT_TRUE(first && second);
  second->package = first->package, second->core = first->core;
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  struct Pass {
    std::string check;
    Clock::time_point begin, end;
  };
  std::map<unsigned, std::vector<Pass>> passes;
  auto timed = [&](const std::string& name) {
    return Check{name, kReference, 64, [&, name](unsigned cpu) {
                   const auto t0 = Clock::now();
                   while (Clock::now() - t0 < std::chrono::microseconds(200)) {
                   }
                   const std::lock_guard lock(mu);
                   passes[cpu].push_back({name, t0, Clock::now()});
                   return PassOutcome{true, kReference, {}, 0, {}, {}, {}, {}, 0, 0, 0, {}};
                 }};
  };
  ScreenConfig c = config(cpus, {timed("one"), timed("two")});
  c.smt = Smt::Two;
  c.conditions = {Condition::Steps};
  c.per_core_ms = 600; // room for many bursts on a loaded machine (a burst is about 1.2 ms)
  const ScreenOutcome o = run_screen(m, c, nullptr);
  ASSERT_EQ(o.cores.size(), 1u);
  ASSERT_EQ(o.cores[0].core.cpus, cpus);
  const auto& a = passes[cpus[0]];
  const auto& b = passes[cpus[1]];
  ASSERT_EQ(a.size(), b.size()) << "the threads left the bursts out of step";
  ASSERT_GT(a.size(), 4u);
  const auto idle = std::chrono::microseconds(kStepIdleMicroseconds);
  size_t bursts = 0;
  for (size_t k = 1; k < a.size(); ++k) {
    ASSERT_EQ(a[k].check, b[k].check) << "pass " << k;
    if (a[k].check != a[k - 1].check) continue; // the next check begins on new threads
    const auto both_done = std::max(a[k - 1].end, b[k - 1].end);
    EXPECT_GE(a[k].begin - both_done, idle) << "pass " << k;
    EXPECT_GE(b[k].begin - both_done, idle) << "pass " << k;
    ++bursts;
  }
  ASSERT_EQ(o.cores[0].conditions.size(), 1u);
  EXPECT_EQ(o.cores[0].conditions[0].steps, bursts);
}
#endif
