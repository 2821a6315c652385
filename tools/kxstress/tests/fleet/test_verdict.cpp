/*
 * Checks the single line of text that sums up a run, compared character for character. Most cases
 * start as a fixture that is copied, changed in a few fields, read by read_report through view and
 * given to verdict_line; an overload takes just an exit code and a message. Many documents are
 * copies of earlier copies, so a change to hot or hot_limit also reaches those made from them
 * further down.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "report/verdict_line.h"

namespace kxstress::fleet {
namespace {

// A refused report is noted as a failure and gives an empty view, so the caller's loop goes on to
// the other rows. ASSERT_TRUE would not compile here, because it needs a function that returns
// void.
ReportView view(const nlohmann::json& j) {
  std::string error;
  auto r = read_report(j, error);
  EXPECT_TRUE(r) << error;
  return r.value_or(ReportView{});
}

TEST(Verdict, OneLinePerOutcome) {
  nlohmann::json interrupted = fixture("healthy-node1.json");
  interrupted["exit_code"] = 4;
  interrupted["verdict"] = "INTERRUPTED";
  nlohmann::json hot = fixture("hwerror-node4.json");
  hot["exit_code"] = 6;
  hot["verdict"] = "TEMPERATURE LIMIT";
  nlohmann::json hot_limit = hot;
  // Setting this entry is all that separates hot_limit from hot: the line then gives the reading,
  // the limit and the time from here, with 0.75 s shown as 0.8.
  hot_limit["telemetry"]["temperature_limit"] = {
      {"limit_c", 90}, {"celsius", 91.5}, {"cpu", 2}, {"package", 1}, {"seconds", 0.75}};
  nlohmann::json hot_package = hot_limit;
  // With no CPU to name, the line falls back to the package alone: "package 1 reached 91.5 C".
  hot_package["telemetry"]["temperature_limit"]["cpu"] = nullptr;
  // Named sensors: a core's (coretemp) names its core's CPUs, a socket's (k10temp Tctl) none.
  nlohmann::json hot_core = hot_limit;
  hot_core["telemetry"]["temperature_limit"]["sensor"] = "Core 0";
  nlohmann::json hot_smt = hot_core;
  // CPU 4 gets the package and core of CPU 2, so Core 0 of package 1 now has two CPUs and the line
  // lists 2,4.
  hot_smt["machine"]["cpus"].push_back({{"cpu", 4}, {"package", 1}, {"core", 0}, {"smt_sibling", 1}});
  nlohmann::json hot_listed = hot_core; // the report's own list outranks the machine's topology
  // This is built from hot_core, whose topology gives only CPU 2, so the 6 in the line can come
  // from nowhere but this list.
  hot_listed["telemetry"]["temperature_limit"]["cpus"] = {2, 6};
  nlohmann::json hot_tctl = hot_package;
  hot_tctl["telemetry"]["temperature_limit"]["sensor"] = "Tctl";
  nlohmann::json unpinned = fixture("healthy-node1.json");
  unpinned["exit_code"] = 3;
  // The verdict field stays as the fixture has it; exit code 3 and this error are enough for
  // RESOURCE.
  unpinned["threads"][2]["pin_error"] = "Invalid argument";
  nlohmann::json run_error = fixture("healthy-node1.json");
  run_error["exit_code"] = 1;
  run_error["threads"][1]["status"] = "unsupported";
  nlohmann::json unchecked = fixture("healthy-node1.json");
  unchecked["command"] = "run";
  // A run without verification must not read like a checked one, so the line adds "not checked".
  // Flipping this one setting in checked_run takes the words away again.
  unchecked["settings"]["verify"] = false;
  nlohmann::json checked_run = unchecked;
  checked_run["settings"]["verify"] = true;
  nlohmann::json suspect = fixture("bad-node2.json");
  suspect["command"] = "screen";
  // The fixture's wrong answer on CPU 3 is still in failures, but the suspect core is what the
  // line names.
  suspect["cores"] = {
      {{"package", 0}, {"core", 1}, {"cpus", {1}}, {"verdict", "passed"}, {"suspect_check", ""}},
      {{"package", 1}, {"core", 5}, {"cpus", {10, 11}}, {"verdict", "suspect"}, {"suspect_check", "avx-fma"}}};
  nlohmann::json one_cpu = fixture("bad-node2.json");
  // Wrong answers and CPUs are counted apart: the same failure twice gives 2 wrong answers on 1
  // CPU.
  one_cpu["failures"].push_back(one_cpu["failures"][0]);
  nlohmann::json two_cpus = fixture("bad-node2.json");
  two_cpus["failures"].push_back(two_cpus["failures"][0]);
  two_cpus["failures"].push_back(two_cpus["failures"][0]);
  // Failures on CPUs 3, 3 and 0 give 3 wrong answers on 2 CPUs, and the line still names CPU 3
  // from the first entry, not the lowest number.
  two_cpus["failures"][2]["cpu"] = 0;

  const struct {
    nlohmann::json report;
    const char* line;
  } cases[] = {
      {fixture("healthy-node1.json"), "kxstress: PASS verify 4 CPUs 0.4 s"},
      {unchecked, "kxstress: PASS run, not checked: 4 CPUs 0.4 s"},
      {suspect, "kxstress: FAIL core 5 (package 1) suspect: never came back from avx-fma"},
      {checked_run, "kxstress: PASS run 4 CPUs 0.4 s"},
      {fixture("bad-node2.json"), "kxstress: FAIL cpu 3 (package 1 core 1) avx2 wrong answer"},
      {one_cpu, "kxstress: FAIL cpu 3 (package 1 core 1) avx2 wrong answer; 2 wrong answers on 1 CPU"},
      {two_cpus, "kxstress: FAIL cpu 3 (package 1 core 1) avx2 wrong answer; 3 wrong answers on 2 CPUs"},
      {fixture("version1-old.json"), "kxstress: FAIL cpu 1 (package 0 core 1) avx wrong answer"},
      {run_error, "kxstress: FAIL cpu 1 (package 0 core 1) run error (unsupported)"},
      {fixture("hwerror-node4.json"), "kxstress: HWERROR 1 mce on cpu 1 (package 0 core 1); 3 hardware errors in all"},
      {hot,
       "kxstress: TEMPLIMIT verify stopped at the temperature limit after 1.0 s, cpu 2 (package 1 core 0) at 92 C"},
      {hot_limit, "kxstress: TEMPLIMIT verify cpu 2 (package 1 core 0) reached 91.5 C (limit 90 C) after 0.8 s"},
      {hot_package, "kxstress: TEMPLIMIT verify package 1 reached 91.5 C (limit 90 C) after 0.8 s"},
      {hot_core, "kxstress: TEMPLIMIT verify package 1 sensor Core 0 (cpu 2) reached 91.5 C (limit 90 C) after 0.8 s"},
      {hot_smt,
       "kxstress: TEMPLIMIT verify package 1 sensor Core 0 (cpus 2,4) reached 91.5 C (limit 90 C) after 0.8 s"},
      {hot_listed,
       "kxstress: TEMPLIMIT verify package 1 sensor Core 0 (cpus 2,6) reached 91.5 C (limit 90 C) after 0.8 s"},
      {hot_tctl, "kxstress: TEMPLIMIT verify package 1 sensor Tctl reached 91.5 C (limit 90 C) after 0.8 s"},
      {unpinned, "kxstress: RESOURCE cpu 2 (package 1 core 0) not pinned: Invalid argument"},
      {interrupted, "kxstress: INTERRUPTED verify after 0.4 s on 4 CPUs"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict_line(view(c.report)), c.line);
}

TEST(Verdict, ErrorsBeforeAReportStayOnOneLine) {
  // The exit code picks the word after the program's name: 2 gives USAGE, 3 gives RESOURCE, and 1
  // gives FAIL in the test below. A line break in the message becomes a space.
  EXPECT_EQ(verdict_line(2, "unknown workload 'foo'"), "kxstress: USAGE unknown workload 'foo'");
  EXPECT_EQ(verdict_line(3, "cannot write 'x':\nNo such file"), "kxstress: RESOURCE cannot write 'x': No such file");
}

// A report's own strings reach the terminal through the line: a suspect
// check named with terminal escapes is shown as text, whatever carried it.
TEST(Verdict, ControlCharactersAreShownAsText) {
  nlohmann::json forged = fixture("bad-node2.json");
  forged["command"] = "screen";
  forged["cores"] = {{{"package", 0},
                      {"core", 3},
                      {"cpus", {3}},
                      {"verdict", "suspect"},
                      {"suspect_check", "\x1b[2J\x1b[31mPWNED\x07\x7f"}}};
  // Control bytes become \x and two hex digits, 0x7f and the tab included, unlike the newline
  // above. A backslash is not itself escaped, so text that was escaped earlier does not change
  // again.
  const std::pair<std::string, std::string> cases[] = {
      {verdict_line(view(forged)),
       "kxstress: FAIL core 3 (package 0) suspect: never came back from \\x1b[2J\\x1b[31mPWNED\\x07\\x7f"},
      {verdict_line(1, "tab\there"), "kxstress: FAIL tab\\x09here"},
      // Already printable (a backslash escaped once): left as it is.
      {verdict_line(1, "a\\x1b b\\\\c"), "kxstress: FAIL a\\x1b b\\\\c"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

} // namespace
} // namespace kxstress::fleet
