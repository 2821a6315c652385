// The summary table and the report's entries, from a made-up outcome.
#include <gtest/gtest.h>

#include <iterator>

#include <cstdio>
#include <fmt/format.h>
#include <sstream>

#include "check/warmup/warmup.h"
#include "report/json_report.h"

using namespace kxstress;

namespace {

Machine two_package_machine() {
  Machine m;
  // The fields read as CPU, package, core, SMT sibling and core type. CPU 7 sits at index 1, so a
  // lookup that took the CPU number for an index would miss it.
  m.cpus = {Cpu{0, 0, 0, 0, ""}, Cpu{7, 1, 3, 1, "performance"}};
  return m;
}

// One thread on CPU 7 that ran every workload, and one wrong answer there.
RunOutcome outcome_with_one_wrong_answer() {
  RunOutcome o;
  ThreadResult t;
  t.cpu = 7;
  for (Workload w : {Workload::Avx2, Workload::Avx512, Workload::Generic, Workload::Sse2, Workload::Avx})
    note_result(t, w, w == Workload::Generic ? "0xabc9a118773bebce" : "-1.17549435e-38");
  t.runs = 12345678;
  t.rounds_passed = 999999;
  t.rounds_failed = 1;
  // Equal times give a share of 100%, so no warning of a short thread appears unless a test
  // changes them.
  t.cpu_seconds = t.wall_seconds = 3600;
  o.threads.push_back(t);
  Failure f;
  f.cpu = 7, f.check = "avx512", f.round = 123456, f.seconds = 3599.9, f.time = "2026-12-31T08:15:02.042Z";
  // The two values differ in the lowest bit alone (b against a in the last digit).
  f.expected = 0x5eed0123456789ab, f.actual = 0x5eed0123456789aa, f.checkpoint = 15, f.retests = 3, f.reproduced = 2;
  o.failures.push_back(f);
  Failure memory = f;
  memory.check = "memory", memory.checkpoint.reset(), memory.memory_mismatches = 1000000;
  memory.memory = check::MemoryMismatch{0x7fffffffffc0, 0x8000000000000000, 0};
  o.failures.push_back(memory);
  // Deliberately not the number of stored failures, which is two: the summary has to print this
  // total and not the size of the list.
  o.wrong_answers = 123;
  o.votes["avx512"] = Vote{5, 100, 0, 2};
  for (const char* name : {"sse2", "avx", "avx-fma", "avx2", "avx512", "memory"})
    o.checks.push_back({name, 0x5eed0123456789ab, 64, nullptr});
  for (const WarmupAnswer& a : warmup_answers()) o.checks.push_back({a.name, a.bits, 32, nullptr});
  o.elapsed_seconds = 3600;
  return o;
}

std::string summary_of(const Machine& m, const RunOutcome& o, int code) {
  std::FILE* f = std::tmpfile();
  print_summary(f, m, o, "run", code);
  // The stream was just written; it must be rewound before it can be read back from the start.
  std::rewind(f);
  std::string text;
  // c is an int so that EOF stays distinct from every byte value.
  for (int c; (c = std::fgetc(f)) != EOF;) text += char(c);
  std::fclose(f);
  return text;
}

} // namespace

TEST(Summary, FitsEightyColumnsWithEveryWorkloadAndAWrongAnswer) {
  const std::string text = summary_of(two_package_machine(), outcome_with_one_wrong_answer(), kFailed);
  std::istringstream lines(text);
  // getline drops the newline, so the limit applies to the visible text of each line.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_NE(text.find("generic"), std::string::npos) << "every workload's name is shown";
  EXPECT_NE(text.find("avx512"), std::string::npos);
  EXPECT_NE(text.find("package 1, core 3"), std::string::npos) << text;
}

TEST(Summary, CountsInTheSingular) {
  const std::string text = summary_of(two_package_machine(), outcome_with_one_wrong_answer(), kFailed);
  EXPECT_NE(text.find("run FAILED: 1 thread, 3600.0 s, 123 wrong answers\n"), std::string::npos) << text;
  RunOutcome one = outcome_with_one_wrong_answer();
  // The search below includes the newline after "answer"; without it, the plural "answers" would
  // match as well.
  one.wrong_answers = 1;
  one.failures.resize(1);
  const std::string single = summary_of(two_package_machine(), one, kFailed);
  EXPECT_NE(single.find("run FAILED: 1 thread, 3600.0 s, 1 wrong answer\n"), std::string::npos) << single;
}

TEST(Summary, WarnsOfAThreadShortOfItsCpu) {
  // A share of exactly 0.9 is not warned of, 0.89 is. 0.5 s of 0.9 s is only 56% yet brings no
  // warning, while 0.89 s of 1.0 s does: a thread must have run for some minimum time, above 0.9 s
  // and at most 1.0 s, before its share counts.
  const struct {
    double cpu, wall;
    bool warned;
  } cases[] = {{0.95, 1.0, false}, {0.9, 1.0, false}, {0.89, 1.0, true}, {29, 60, true}, {0.5, 0.9, false}};
  for (const auto& c : cases) {
    RunOutcome o = outcome_with_one_wrong_answer();
    o.threads[0].cpu_seconds = c.cpu, o.threads[0].wall_seconds = c.wall;
    const std::string text = summary_of(two_package_machine(), o, kFailed);
    const nlohmann::json r = json_report(two_package_machine(), o, {}, kFailed);
    EXPECT_EQ(text.find("warning: CPU 7 got") != std::string::npos, c.warned) << c.cpu << "/" << c.wall << text;
    // An ASSERT, since the checks below index entry 0. The outcome has no ratio to the median, so
    // a slow-CPU warning cannot add to the count.
    ASSERT_EQ(r["warnings"].size(), c.warned ? 1u : 0u) << c.cpu << "/" << c.wall;
    if (c.warned) {
      EXPECT_EQ(r["warnings"][0]["cpu"], 7);
      EXPECT_DOUBLE_EQ(r["warnings"][0]["cpu_share"].get<double>(), c.cpu / c.wall);
    }
  }
}

// Each CPU's speed (its ratio to the median CPU on the same checks) ends its
// row of the table, and no rate of mixed checks is printed; a CPU under 0.8
// of the median named once in the summary and once in the report, unless its
// thread was short of its CPU (that warning explains it).
TEST(Summary, StatesEachCpusThroughputAndWarnsOfASlowOne) {
  const struct {
    double ratio, cpu_share;
    bool slow;
  } cases[] = {{1.0, 1.0, false}, {0.8, 1.0, false}, {0.79, 1.0, true}, {0.3, 0.5, false}};
  for (const auto& c : cases) {
    RunOutcome o = outcome_with_one_wrong_answer();
    // Wall time stays 3600 s, so a share of 0.5 means 1800 s of CPU time.
    o.threads[0].cpu_seconds = 3600 * c.cpu_share;
    o.threads[0].throughput.results_per_s = 2.5e9;
    o.threads[0].throughput.gb_per_s = 6.5;
    o.threads[0].throughput.ratio_to_median = c.ratio;
    const std::string text = summary_of(two_package_machine(), o, kFailed);
    const nlohmann::json r = json_report(two_package_machine(), o, {}, kFailed);
    const size_t row = text.find("\n   7   1    3 ");
    // Without this stop, npos + 1 would wrap to 0 and the first line of the text would be taken
    // for the row.
    ASSERT_NE(row, std::string::npos) << text;
    const std::string line = text.substr(row + 1, text.find('\n', row + 1) - row - 1);
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    ASSERT_GE(f.size(), 4u) << line;
    // Counted from the end of the row, so the columns before the speed do not matter to the index.
    EXPECT_EQ(f[f.size() - 4], fmt::format("{:.2f}", c.ratio)) << "speed, before load, checks and wrong: " << line;
    EXPECT_EQ(text.find("2.50G"), std::string::npos) << "a rate over different checks: " << text;
    EXPECT_EQ(text.find("ran its checks at") != std::string::npos, c.slow) << c.ratio << text;
    const auto& tp = r["threads"][0]["throughput"];
    EXPECT_DOUBLE_EQ(tp["results_per_s"].get<double>(), 2.5e9);
    EXPECT_DOUBLE_EQ(tp["gb_per_s"].get<double>(), 6.5);
    EXPECT_DOUBLE_EQ(tp["ratio_to_median"].get<double>(), c.ratio);
    size_t slow = 0;
    // Counts by kind because a thread short of its CPU puts a warning of another kind in the same
    // list: the 0.3 ratio case has that one and no slow_cpu.
    for (const auto& w : r["warnings"]) slow += w["kind"] == "slow_cpu";
    EXPECT_EQ(slow, c.slow ? 1u : 0u) << c.ratio;
  }
  // Nothing timed (a --no-verify run): no block, and nulls in the report.
  RunOutcome none = outcome_with_one_wrong_answer();
  EXPECT_EQ(summary_of(two_package_machine(), none, kFailed).find("throughput"), std::string::npos);
  // The report needs a name of its own: tp refers into it and would dangle if it were a temporary.
  const nlohmann::json report = json_report(two_package_machine(), none, {}, kFailed);
  const auto& tp = report["threads"][0]["throughput"];
  EXPECT_TRUE(tp["results_per_s"].is_null() && tp["gb_per_s"].is_null() && tp["ratio_to_median"].is_null());
}

TEST(Report, EveryThreadAndFailureSaysWhereItRan) {
  const Machine m = two_package_machine();
  ReportContext ctx;
  ctx.command = "run";
  const auto j = json_report(m, outcome_with_one_wrong_answer(), ctx, kFailed);
  // Pointers into j let one set of checks cover a thread and a failure; both ran on CPU 7, the
  // machine's second entry.
  for (const auto* entry : {&j["threads"][0], &j["failures"][0]}) {
    EXPECT_EQ((*entry)["cpu"], 7);
    EXPECT_EQ((*entry)["package"], 1);
    EXPECT_EQ((*entry)["core"], 3);
    EXPECT_EQ((*entry)["smt_sibling"], 1);
    EXPECT_EQ((*entry)["core_type"], "performance");
  }
  const auto& t = j["threads"][0];
  // The order is that of the note_result calls, not alphabetical.
  EXPECT_EQ(t["workloads"], nlohmann::json({"avx2", "avx512", "generic", "sse2", "avx"}));
  EXPECT_EQ(t["results"]["generic"], "0xabc9a118773bebce");
  EXPECT_EQ(t["results"].size(), 5u);
  EXPECT_EQ(j["verdict"], "FAILED");
  EXPECT_EQ(j["exit_code"], 1);
  EXPECT_EQ(j["passed"], false);
}

// An empty outcome has no wrong answer either, so it must count as a resource problem or it would
// come out as 0.
TEST(Report, NoThreadsNeverPasses) { EXPECT_EQ(exit_code(conditions_of(RunOutcome{})), kResource); }

// avx2 then avx: a substring test took "avx" for already listed.
TEST(ThreadResult, KeepsEachWorkloadOnceByName) {
  ThreadResult t;
  note_result(t, Workload::Avx2, "1");
  note_result(t, Workload::Avx, "2");
  // The repeat replaces "1" with "3" and leaves the list as Avx2, Avx; result follows the latest
  // call, whichever workload it was for.
  note_result(t, Workload::Avx2, "3");
  EXPECT_EQ(t.workloads, (std::vector<Workload>{Workload::Avx2, Workload::Avx}));
  EXPECT_EQ(t.results.at(Workload::Avx2), "3");
  EXPECT_EQ(t.results.at(Workload::Avx), "2");
  EXPECT_EQ(t.result, "3");
}
