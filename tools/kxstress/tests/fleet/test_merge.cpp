/*
 * Builds fleet reports in memory, from fixtures taken as they are or altered after parsing, merges
 * them with merge_reports, and checks the Fleet that comes back. Each report travels as a
 * ReportInput: a source name, the parsed JSON if there is one, and the text of a read error. The
 * Fleet is then judged by its own fields and by what fleet_table, fleet_json and
 * fleet_verdict_detail make of it, so the three outputs are held to the same facts. Both times are
 * arguments of the merge, which lets a test fix them. The tests share only constants and helpers,
 * so they can run in any order.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <sstream>

#include "base/utc_time.h"
#include "fixtures.h"
#include "fleet/merge.h"

namespace kxstress::fleet {
namespace {

// The source is the full path, not the bare name, so a test that looks for the source in the
// output must compare it with fixture_path(name). The empty last field means there was no read
// error.
ReportInput input(const std::string& name) { return {fixture_path(name), fixture(name), ""}; }

// The result points into `f.hosts`, so it is good only while that Fleet lives. Null means no host
// has the name, which some tests use as proof that a refused report left no host behind.
const HostSummary* host(const Fleet& f, const std::string& name) {
  for (const HostSummary& h : f.hosts)
    if (h.host == name) return &h;
  return nullptr;
}

// Fixed times, 33 hours apart, keep the staleness results the same on whatever day the tests run.
// Both results are dereferenced unchecked, so the literals must stay valid for parse_utc.
const double kNow = *parse_utc("2026-12-31T09:00:00Z");
const double kSince = *parse_utc("2026-12-30T00:00:00Z");

TEST(Merge, JudgesEachKindOfHost) {
  const Fleet f = merge_reports({input("healthy-node1.json"), input("bad-node2.json"), input("stale-node3.json"),
                                 input("hwerror-node4.json"), input("version3-node5.json"), input("version1-old.json")},
                                kSince, kNow);
  ASSERT_EQ(f.hosts.size(), 5u); // node5's report is refused, not a host
  EXPECT_EQ(f.exit_code(), 1);
  // The hosts are compared by index, so this also pins their order: the version-1 report is given
  // last but comes out first, under its file name, because the hosts are not kept in input order.
  const struct {
    const char* host;
    const char* status;
  } want[] = {{"file version1-old.json", "BAD"},
              {"node1", "ok"},
              {"node2", "BAD"},
              {"node3", "STALE"},
              {"node4", "HARDWARE ERRORS"}};
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(f.hosts[i].host, want[i].host);
    // status() gives a C string, so the text has to be compared with STREQ; EXPECT_EQ on two of
    // them would compare pointers.
    EXPECT_STREQ(f.hosts[i].status(), want[i].status) << want[i].host;
  }
  const HostSummary* bad = host(f, "node2");
  ASSERT_EQ(bad->bad_cpus.size(), 1u);
  EXPECT_EQ(bad->bad_cpus[0].place.cpu, 3);
  EXPECT_EQ(bad->bad_cpus[0].workload, "avx2");
  EXPECT_EQ(bad->bad_cpus[0].reproduced, 2);
  EXPECT_EQ(bad->bad_cpus[0].retests, 3);
  EXPECT_EQ(bad->microcode, "0x5003302");
  EXPECT_EQ(host(f, "node4")->hardware_errors.size(), 2u);
  ASSERT_EQ(f.refused.size(), 1u);
  EXPECT_NE(f.refused[0].reason.find("report version 3"), std::string::npos);
  // Staleness is counted apart from the status. The version-1 host counts here although its status
  // reads BAD, so the total is 2 while only node3 shows STALE.
  EXPECT_EQ(f.stale(), 2u); // node3, and the version-1 host whose report has no time

  // The counts in the last line overlap: 1 healthy, 2 bad, 1 with hardware errors and 2 stale make
  // 6 for 5 hosts, since the version-1 host is both bad and stale. The refused report is counted
  // apart from the 5.
  const std::string table = fleet_table(f);
  for (const char* part :
       {"node2", "0x5003302", "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz (family 6 model 85 stepping 7)", "2/3 retests",
        "DIMM_A1", "hosts without a report since 2026-12-30T00:00:00.000Z",
        "node3  last report 2026-12-01T06:00:00.500Z", "version3-node5.json: report version 3",
        "fleet: 5 hosts, 2 bad, 1 with hardware errors, 0 at the temperature limit, 0 not judged in full, 2 stale, "
        "0 blinded, 1 reports refused"})
    EXPECT_NE(table.find(part), std::string::npos) << part << "\n" << table;
  // With bad hosts present the detail names just those, in host order; the hardware errors, the
  // stale hosts and the refused report are left to the table.
  EXPECT_EQ(fleet_verdict_detail(f), "merge 2 bad hosts of 5: file version1-old.json, node2");
}

TEST(Merge, ExitCodeFollowsTheWorstHost) {
  // The codes are ranked, not compared as numbers: the last case brings together 5 (hardware
  // errors), 1 (a wrong answer) and 3 (a refused report), and the merge gives 1, where a plain
  // maximum would give 5.
  const struct {
    std::vector<const char*> reports;
    int code;
  } cases[] = {{{"healthy-node1.json"}, 0},
               {{"healthy-node1.json", "stale-node3.json"}, 0}, // stale is shown, not failed
               {{"healthy-node1.json", "hwerror-node4.json"}, 5},
               {{"healthy-node1.json", "version3-node5.json"}, 3},
               {{"version3-node5.json"}, 3},
               {{"hwerror-node4.json", "bad-node2.json", "version3-node5.json"}, 1}};
  for (const auto& c : cases) {
    std::vector<ReportInput> in;
    for (const char* r : c.reports) in.push_back(input(r));
    EXPECT_EQ(merge_reports(in, kSince, kNow).exit_code(), c.code)
        << c.reports.size() << " reports from " << c.reports[0];
  }
}

TEST(Merge, ReportsOfOneHostAddUp) {
  // node2 ran twice: once wrong on CPU 3, once clean. The host stays bad,
  // and the rate says the fault came back in 1 of the 2 runs.
  nlohmann::json clean = fixture("bad-node2.json");
  // The failures, the exit code and the verdict must all be cleared together. A report is judged
  // by the worst of the three, so one left as it was would make this run count as bad too.
  clean["failures"] = nlohmann::json::array();
  clean["exit_code"] = 0;
  clean["verdict"] = "PASSED";
  // A microcode unlike the fixture's 0x5003302 lets the check below tell which of the two reports
  // the host's value was taken from.
  clean["machine"]["cpu"]["microcode"] = "0x5003605";
  clean["ended_at"] = "2026-12-31T08:30:00.000Z";
  const Fleet f = merge_reports({input("bad-node2.json"), {"later.json", clean, ""}}, std::nullopt, kNow);
  ASSERT_EQ(f.hosts.size(), 1u);
  const HostSummary& h = f.hosts[0];
  EXPECT_EQ(h.reports, 2u);
  EXPECT_STREQ(h.status(), "BAD");
  EXPECT_EQ(h.microcode, "0x5003605"); // from the latest report
  // The last verdict and the status answer different questions: the latest run passed, yet the
  // host stays BAD for what the earlier one found.
  EXPECT_EQ(h.last_verdict, "PASSED");
  ASSERT_EQ(h.bad_cpus.size(), 1u);
  EXPECT_EQ(h.bad_cpus[0].reports_failed, 1u);
  EXPECT_EQ(h.bad_cpus[0].reports_checked, 2u);
  EXPECT_FALSE(h.stale); // no --since: nothing is stale
}

TEST(Merge, UnreadableFilesAreRefusedByName) {
  // A file that could not be parsed is handed in with no JSON and the reason as its error text. It
  // becomes a refusal under its source name, and the healthy host beside it does not bring the
  // exit code back to 0.
  const Fleet f =
      merge_reports({{"broken.json", std::nullopt, "not JSON: unexpected end of input"}, input("healthy-node1.json")},
                    std::nullopt, kNow);
  ASSERT_EQ(f.refused.size(), 1u);
  EXPECT_EQ(f.refused[0].source, "broken.json");
  EXPECT_EQ(f.exit_code(), 3);
}

TEST(Merge, JsonCarriesTheSameContent) {
  const Fleet f =
      merge_reports({input("bad-node2.json"), input("stale-node3.json"), input("version3-node5.json")}, kSince, kNow);
  const nlohmann::json j = fleet_json(f);
  EXPECT_EQ(j["schema"], "kxstress-fleet");
  EXPECT_EQ(j["exit_code"], 1);
  EXPECT_EQ(j["verdict"], "FAILED");
  // The time went in without a fraction and comes back with milliseconds, so the output has one
  // fixed form whatever form was parsed.
  EXPECT_EQ(j["since"], "2026-12-30T00:00:00.000Z");
  ASSERT_EQ(j["hosts"].size(), 2u);
  // Only two hosts for three inputs: the refused version-3 report appears under "refused" alone.
  EXPECT_EQ(j["hosts"][0]["host"], "node2");
  EXPECT_EQ(j["hosts"][0]["bad_cpus"][0]["cpu"], 3);
  EXPECT_EQ(j["hosts"][0]["bad_cpus"][0]["reproduced"], 2);
  EXPECT_EQ(j["hosts"][1]["status"], "STALE");
  EXPECT_EQ(j["hosts"][1]["last_report"], "2026-12-01T06:00:00.500Z");
  EXPECT_EQ(j["refused"][0]["source"], fixture_path("version3-node5.json"));
  EXPECT_EQ(j["summary"]["bad"], 1);
}

// A host is judged by the worst of its report's exit code, its verdict and
// its findings; one that did not check or finish is not "ok".
TEST(Merge, JudgesAReportByTheWorstOfItsCodeVerdictAndFindings) {
  using Change = std::function<void(nlohmann::json&)>;
  // The returned closure outlives this call, so it captures by copy. For `key` that copies the
  // pointer, not the text, so pass a string literal.
  const auto set = [](const char* key, nlohmann::json value) -> Change {
    return [=](nlohmann::json& j) { j[key] = value; };
  };
  // Both changes act on the same report, `a` first, so where they set the same key `b` wins.
  const auto both = [](Change a, Change b) -> Change { return [=](nlohmann::json& j) { a(j), b(j); }; };
  // A status of BAD, HARDWARE ERRORS or TEMPERATURE LIMIT keeps its own exit code (1, 5, 6). The
  // ones that say the run was not completed or not judged, among them a usage error (2) and an
  // interruption (4), come out of the merge as 3.
  const struct {
    const char* what;
    Change change;
    const char* status;
    int code; // merge's, with a healthy host beside it
  } cases[] = {
      {"as written", [](nlohmann::json&) {}, "ok", 0},
      {"exit 5, no error listed", both(set("exit_code", 5), set("verdict", "HARDWARE ERRORS")), "HARDWARE ERRORS", 5},
      {"exit 5 beside PASSED", set("exit_code", 5), "HARDWARE ERRORS", 5},
      {"HARDWARE ERRORS beside exit 0", set("verdict", "HARDWARE ERRORS"), "HARDWARE ERRORS", 5},
      {"FAILED beside exit 0", set("verdict", "FAILED"), "BAD", 1},
      {"exit 1 beside PASSED", set("exit_code", 1), "BAD", 1},
      {"exit 2", set("exit_code", 2), "USAGE ERROR", 3},
      {"exit 3", both(set("exit_code", 3), set("verdict", "RESOURCE PROBLEM")), "RESOURCE PROBLEM", 3},
      {"exit 4", both(set("exit_code", 4), set("verdict", "INTERRUPTED")), "INTERRUPTED", 3},
      {"interrupted beside exit 0", set("interrupted", true), "INTERRUPTED", 3},
      {"exit 6", both(set("exit_code", 6), set("verdict", "TEMPERATURE LIMIT")), "TEMPERATURE LIMIT", 6},
      {"a temperature limit beside exit 0",
       [](nlohmann::json& j) {
         // The exit code and verdict stay as the healthy fixture has them, so the telemetry entry
         // alone has to give the status.
         j["telemetry"]["temperature_limit"] = {{"cpu", 0}, {"limit_c", 90}, {"celsius", 91}, {"seconds", 3}};
       },
       "TEMPERATURE LIMIT", 6},
      {"no threads", set("threads", nlohmann::json::array()), "NOT CHECKED", 3},
      {"threads that ran no check",
       [](nlohmann::json& j) {
         // The threads are still listed but their counts add up to nothing, which must be judged
         // like an empty list. The `u` makes these unsigned JSON numbers, the kind the parser
         // gives for a count read from a file.
         for (auto& t : j["threads"]) t["checks_passed"] = 0u, t["checks_failed"] = 0u;
       },
       "NOT CHECKED", 3},
      {"a run with --no-verify",
       both(set("command", "run"), [](nlohmann::json& j) { j["settings"]["verify"] = false; }), "NOT CHECKED", 3},
      {"no end time", [](nlohmann::json& j) { j.erase("ended_at"); }, "NOT FINISHED", 3},
      // The findings outrank how the run ended.
      {"exit 4 with a wrong answer",
       both(set("exit_code", 4),
            set("failures", nlohmann::json::array({{{"cpu", 1}, {"workload", "sse2"}, {"finding", "WRONG ANSWER"}}}))),
       "BAD", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy, so no change leaks into the next. The new host name
    // matters: reports of one host are added up, and under the name node1 this one would be merged
    // into the healthy report beside it.
    nlohmann::json j = fixture("healthy-node1.json");
    j["host"]["hostname"] = "node9";
    c.change(j);
    const Fleet f = merge_reports({input("healthy-node1.json"), {"x.json", j, ""}}, std::nullopt, kNow);
    // The message is evaluated only when the assertion fails, so `refused[0]` is not touched while
    // the list is empty.
    ASSERT_EQ(f.refused.size(), 0u) << f.refused[0].reason;
    ASSERT_NE(host(f, "node9"), nullptr);
    EXPECT_STREQ(host(f, "node9")->status(), c.status);
    EXPECT_EQ(host(f, "node9")->ok(), c.code == 0);
    // The healthy host adds nothing to the exit code, so the fleet's code is node9's own.
    EXPECT_EQ(f.exit_code(), c.code);
    const nlohmann::json out = fleet_json(f);
    EXPECT_EQ(out["exit_code"], c.code);
    // Index 1 is node9, as node1 comes before it.
    EXPECT_EQ(out["hosts"][1]["status"], c.status);
  }
}

// The 83-byte skeleton: a report in name, with no thread, no verdict and no
// end; merge once passed it.
TEST(Merge, ASkeletonReportIsNotChecked) {
  const Fleet f = merge_reports({input("healthy-node1.json"), input("skeleton-node6.json")}, std::nullopt, kNow);
  ASSERT_NE(host(f, "node6"), nullptr);
  EXPECT_STREQ(host(f, "node6")->status(), "NOT CHECKED");
  EXPECT_EQ(f.exit_code(), 3);
  // With no bad host to name, the detail names the hosts that were not judged in full, against a
  // total that includes the healthy one.
  EXPECT_EQ(fleet_verdict_detail(f), "merge 1 host not judged in full of 2: node6");
  EXPECT_NE(fleet_table(f).find("1 not judged in full"), std::string::npos);
}

// A verdict kxstress never writes is a forged or corrupt report.
TEST(Merge, RefusesAnUnknownVerdict) {
  nlohmann::json j = fixture("healthy-node1.json");
  // The exit code still says 0. The report is refused all the same, not judged by the parts that
  // do make sense, so it leaves no host and the merge ends with 3.
  j["verdict"] = "ALL GOOD";
  const Fleet f = merge_reports({{"x.json", j, ""}}, std::nullopt, kNow);
  ASSERT_EQ(f.refused.size(), 1u);
  EXPECT_EQ(f.refused[0].reason, "verdict 'ALL GOOD' is not one kxstress writes");
  EXPECT_EQ(f.exit_code(), 3);
}

// What shows a bad core or machine holds for every later report; how a run
// ended is the latest report's alone.
TEST(Merge, FindingsHoldButHowARunEndedIsTheLatestReports) {
  // Reports made here keep node1's host name, so two of them merge into one host, and `ended`
  // alone decides which is the later.
  const auto report = [](int exit_code, const char* verdict, const char* ended) {
    nlohmann::json j = fixture("healthy-node1.json");
    j["exit_code"] = exit_code;
    j["verdict"] = verdict;
    j["ended_at"] = ended;
    return j;
  };
  const char* early = "2026-12-30T08:00:00.000Z";
  const char* late = "2026-12-31T08:00:00.000Z";
  // The first two cases are mirror images: the same two reports with their times exchanged give
  // "ok" or INTERRUPTED, so neither the better nor the worse outcome simply wins.
  const struct {
    const char* what;
    nlohmann::json first, second;
    const char* status;
  } cases[] = {
      {"interrupted, then passed", report(4, "INTERRUPTED", early), report(0, "PASSED", late), "ok"},
      {"passed, then interrupted", report(0, "PASSED", early), report(4, "INTERRUPTED", late), "INTERRUPTED"},
      {"hardware errors, then passed", report(5, "HARDWARE ERRORS", early), report(0, "PASSED", late),
       "HARDWARE ERRORS"},
      {"at the limit, then passed", report(6, "TEMPERATURE LIMIT", early), report(0, "PASSED", late), "ok"},
      {"failed, then passed", report(1, "FAILED", early), report(0, "PASSED", late), "BAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In either order of the files: the times say which is the latest.
    for (bool swap : {false, true}) {
      const Fleet f = merge_reports(swap ? std::vector<ReportInput>{{"b.json", c.second, ""}, {"a.json", c.first, ""}}
                                         : std::vector<ReportInput>{{"a.json", c.first, ""}, {"b.json", c.second, ""}},
                                    std::nullopt, kNow);
      ASSERT_EQ(f.hosts.size(), 1u);
      EXPECT_STREQ(f.hosts[0].status(), c.status);
    }
  }
}

// A blinded report (KXSTRESS_SYSFS_ROOT) is marked in the table, the JSON
// and the verdict; its checks still count.
TEST(Merge, MarksBlindedReports) {
  nlohmann::json j = fixture("healthy-node1.json");
  j["sysfs_root"] = "/srv/recorded-sys";
  const Fleet f = merge_reports({{"a.json", j, ""}, input("stale-node3.json")}, std::nullopt, kNow);
  ASSERT_EQ(f.hosts.size(), 2u);
  // Being blinded changes no exit code. The old report of node3 does not count as stale either,
  // because no `since` is given; hence "0 stale" in the detail below.
  EXPECT_EQ(f.exit_code(), 0);
  EXPECT_EQ(f.blinded(), 1u);
  const std::string table = fleet_table(f);
  EXPECT_NE(table.find("BLINDED ok\n"), std::string::npos) << table;
  EXPECT_NE(table.find("node1  1 of 1 reports"), std::string::npos) << table;
  // The comma and space before the number pin the whole count; "1 blinded" alone would also be
  // found in "11 blinded".
  EXPECT_NE(table.find(", 1 blinded,"), std::string::npos) << table;
  // One blinded report is enough to mark the verdict of the whole merge.
  EXPECT_EQ(fleet_verdict_detail(f), "BLINDED merge 2 hosts, 0 stale");
  const nlohmann::json out = fleet_json(f);
  EXPECT_EQ(out["hosts"][0]["blinded_reports"], 1);
  EXPECT_EQ(out["hosts"][1]["blinded_reports"], 0);
  EXPECT_EQ(out["summary"]["blinded"], 1);
}

// A screen's suspect core (it never came back from a check) is a bad CPU
// row for each of its CPUs, beside the wrong answers, in the table and JSON.
nlohmann::json with_cores(nlohmann::json j, bool suspect) {
  j["command"] = "screen";
  // In nlohmann's brace lists, a list made up of pairs that start with a string becomes an object
  // and other lists become arrays, so this is an array of two core objects. The first core passes
  // in either case; the second has two CPUs, so a suspect core must give two rows.
  j["cores"] = {{{"package", 0}, {"core", 1}, {"cpus", {1}}, {"verdict", "passed"}, {"suspect_check", ""}},
                {{"package", 1},
                 {"core", 5},
                 {"cpus", {10, 11}},
                 {"verdict", suspect ? "suspect" : "passed"},
                 {"suspect_check", suspect ? "avx-fma" : ""}}};
  return j;
}

// Only the finding's text differs from the wrong-answer fixture. CPU and workload stay the same,
// so the row's kind is what has to change, to "crash".
nlohmann::json crashed() {
  nlohmann::json j = fixture("bad-node2.json");
  j["failures"][0]["finding"] = "CRASH";
  return j;
}

// Whether a line of `table` reads: host, CPU, package and core (numbers),
// then the kind and the workload, then 1 (as "host +cpu +N +N +kind +workload
// +1 ", spaces between fields). Plain string matching: GCC 12's std::regex
// warns falsely under the sanitizers.
bool has_row(const std::string& table, const std::string& host, unsigned cpu, const std::string& kind,
             const std::string& workload) {
  // "#" stands for a run of digits. With CPU 10 of package 1, core 5, a matching line reads: node1
  // 10 1 5 suspect avx-fma 1, with one or more spaces between fields and a space at the end. A
  // kind such as "wrong answer" is compared whole, its inner space included.
  const std::vector<std::string> fields = {host, std::to_string(cpu), "#", "#", kind, workload, "1"};
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    size_t at = 0;
    bool ok = true;
    for (size_t k = 0; ok && k < fields.size(); ++k) {
      if (k != 0) { // at least one space between fields
        const size_t next = line.find_first_not_of(' ', at);
        // `next == at` means the field did not end where the match did. When CPU 1 is sought in a
        // line that has 10, the "1" matches, but a "0" follows instead of a space, and the line is
        // rejected.
        ok = next != at && next != std::string::npos;
        at = next;
      }
      // Leave before `at` is used: after a line that ended early it is npos, and line.compare
      // would throw out_of_range.
      if (!ok) break;
      if (fields[k] == "#") {
        const size_t end = line.find_first_not_of("0123456789", at);
        ok = end != at;
        at = end == std::string::npos ? line.size() : end;
      } else {
        ok = line.compare(at, fields[k].size(), fields[k]) == 0;
        at += fields[k].size();
      }
    }
    // The last "1" needs a space after it too, or a count of 10 would pass for 1.
    if (ok && at < line.size() && line[at] == ' ') return true;
  }
  return false;
}

TEST(Merge, SuspectCoresAreBadCpuRows) {
  struct Row {
    int cpu;
    const char* kind;
    const char* workload;
  };
  const struct {
    const char* what;
    nlohmann::json report;
    const char* status;
    std::vector<Row> rows;
  } cases[] = {
      {"neither", with_cores(fixture("healthy-node1.json"), false), "ok", {}},
      {"wrong answer", with_cores(fixture("bad-node2.json"), false), "BAD", {{3, "wrong answer", "avx2"}}},
      {"a crash", with_cores(crashed(), false), "BAD", {{3, "crash", "avx2"}}},
      // exit code 0 as written: the suspect core alone marks the host
      {"suspect",
       with_cores(fixture("healthy-node1.json"), true),
       "BAD",
       {{10, "suspect", "avx-fma"}, {11, "suspect", "avx-fma"}}},
      {"both",
       with_cores(fixture("bad-node2.json"), true),
       "BAD",
       {{3, "wrong answer", "avx2"}, {10, "suspect", "avx-fma"}, {11, "suspect", "avx-fma"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Fleet f = merge_reports({{"a.json", c.report, ""}}, std::nullopt, kNow);
    ASSERT_EQ(f.hosts.size(), 1u);
    const HostSummary& h = f.hosts[0];
    EXPECT_STREQ(h.status(), c.status);
    ASSERT_EQ(h.bad_cpus.size(), c.rows.size());
    // This must be a copy: the indexing gives a reference into the temporary that fleet_json
    // returns, which is gone after this statement.
    const nlohmann::json j = fleet_json(f)["hosts"][0]["bad_cpus"];
    const std::string table = fleet_table(f);
    EXPECT_EQ(table.find("bad CPUs:") != std::string::npos, !c.rows.empty()) << table;
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const BadCpu& b = h.bad_cpus[i];
      EXPECT_EQ(b.place.cpu, c.rows[i].cpu);
      EXPECT_EQ(b.kind, c.rows[i].kind);
      EXPECT_EQ(b.workload, c.rows[i].workload);
      EXPECT_EQ(b.wrong, 1u);
      EXPECT_EQ(b.reports_failed, 1u);
      EXPECT_EQ(b.reports_checked, 1u);
      EXPECT_EQ(j[i]["cpu"], c.rows[i].cpu);
      EXPECT_EQ(j[i]["kind"], c.rows[i].kind);
      EXPECT_EQ(j[i]["workload"], c.rows[i].workload);
      // `wrong` is 1 for each kind of row, but the JSON reports 0 wrong answers for a suspect
      // core, which did not come back with an answer. A crash does count as 1.
      EXPECT_EQ(j[i]["wrong_answers"], std::string(c.rows[i].kind) == "suspect" ? 0 : 1);
      // The row's line: host, CPU, package and core, then the kind and workload.
      EXPECT_TRUE(has_row(table, h.host, c.rows[i].cpu, c.rows[i].kind, c.rows[i].workload)) << table;
    }
    // Checked only here because the first row is then CPU 10 of the suspect core; in the "both"
    // case the first row is CPU 3.
    if (std::string(c.what) == "suspect") {
      EXPECT_EQ(j[0]["package"], 1);
      EXPECT_EQ(j[0]["core"], 5);
    }
  }
}

// The core a screen was under when the process stopped: after a reboot it
// is suspect and its host BAD (with the cause); killed from outside on the
// same boot and passed its retest, it is listed apart and its host is ok;
// wrong on its retest, its failures mark the host as any wrong answer does.
TEST(Merge, ASuspectAfterARebootIsBadAnInterruptionIsNot) {
  // Only the second core, CPUs 10 and 11, is rewritten. A null `cause` and a false `interrupted`
  // are written as JSON null, so the keys are present in the report either way.
  const auto screened = [](nlohmann::json j, const char* verdict, const char* cause, bool interrupted) {
    j = with_cores(std::move(j), std::string(verdict) == "suspect");
    nlohmann::json& c = j["cores"][1];
    c["verdict"] = verdict;
    // The null pointer is tested first because a JSON string cannot be built from it; both
    // branches are made json so that the conditional has one type.
    c["suspect_cause"] = cause ? nlohmann::json(cause) : nlohmann::json();
    c["interrupted"] =
        interrupted ? nlohmann::json{{"check", "memory"}, {"since", "2027-01-05T03:00:00.000Z"}} : nlohmann::json();
    return j;
  };
  const struct {
    const char* what;
    nlohmann::json report;
    const char* status;
    // A core that was interrupted and is also suspect gives bad rows only, as in "died twice on
    // one boot" (2 and 0). In the last case the one bad row comes from the fixture's failure,
    // while core 5 is listed as interrupted (1 and 1).
    size_t bad_rows, interrupted_rows;
    const char* cause; // of the suspect rows
  } cases[] = {
      {"a reboot", screened(fixture("healthy-node1.json"), "suspect", "reboot", false), "BAD", 2, 0, "reboot"},
      {"died twice on one boot", screened(fixture("healthy-node1.json"), "suspect", "interrupted twice", true), "BAD",
       2, 0, "interrupted twice"},
      {"killed from outside, passed its retest", screened(fixture("healthy-node1.json"), "passed", nullptr, true), "ok",
       0, 1, nullptr},
      {"killed from outside, wrong on its retest", screened(fixture("bad-node2.json"), "wrong answer", nullptr, true),
       "BAD", 1, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Fleet f = merge_reports({{"a.json", c.report, ""}}, std::nullopt, kNow);
    ASSERT_EQ(f.hosts.size(), 1u);
    const HostSummary& h = f.hosts[0];
    EXPECT_STREQ(h.status(), c.status);
    EXPECT_EQ(f.exit_code(), std::string(c.status) == "ok" ? 0 : 1);
    ASSERT_EQ(h.bad_cpus.size(), c.bad_rows);
    ASSERT_EQ(h.interrupted_cores.size(), c.interrupted_rows);
    const nlohmann::json j = fleet_json(f)["hosts"][0];
    ASSERT_EQ(j["interrupted_cores"].size(), c.interrupted_rows);
    const std::string table = fleet_table(f);
    EXPECT_EQ(table.find("cores interrupted from outside") != std::string::npos, c.interrupted_rows != 0) << table;
    if (c.interrupted_rows) {
      // An interrupted core is one row holding all its CPUs, unlike a suspect core, which gets a
      // row for each.
      EXPECT_EQ(j["interrupted_cores"][0]["cpus"], (std::vector<int>{10, 11}));
      EXPECT_EQ(j["interrupted_cores"][0]["check"], "memory");
      EXPECT_EQ(j["interrupted_cores"][0]["verdict"], c.report["cores"][1]["verdict"]);
    }
    for (const nlohmann::json& row : j["bad_cpus"])
      if (row["kind"] == "suspect") {
        EXPECT_EQ(row["cause"], c.cause);
      }
  }
}

// A report's numbers are not trusted: out of range is refused whole (read as
// int they would wrap: 4294967296 is 0), and failures mark a host bad
// whatever its exit code says.
TEST(Merge, RefusesOutOfRangeNumbersAndJudgesByFailuresToo) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> change;
    bool refused;
    const char* status; // refused: what the reason says
  };
  // The large values are chosen to look harmless if cut to 32 bits: 4294967298 would read as
  // version 2, and 4294967299 as CPU 3, the very CPU that fails in this fixture. 2147483648 is the
  // first value past INT_MAX.
  const Case cases[] = {
      {"exit code 2^32", [](nlohmann::json& j) { j["exit_code"] = 4294967296ull; }, true, ""},
      {"exit code -1", [](nlohmann::json& j) { j["exit_code"] = -1; }, true, ""},
      {"exit code 7", [](nlohmann::json& j) { j["exit_code"] = 7; }, true, ""},
      {"version 2^32 + 2", [](nlohmann::json& j) { j["version"] = 4294967298ull; }, true, "version 4294967298 is not"},
      {"a negative retest count", [](nlohmann::json& j) { j["failures"][0]["retests"] = -5; }, true, ""},
      {"retests past INT_MAX", [](nlohmann::json& j) { j["failures"][0]["retests"] = 2147483648ll; }, true, ""},
      {"a CPU past INT_MAX", [](nlohmann::json& j) { j["failures"][0]["cpu"] = 4294967299ull; }, true, ""},
      {"a core's CPU past INT_MAX",
       [](nlohmann::json& j) {
         j["cores"] = {{{"package", 0}, {"core", 0}, {"cpus", {4294967299ull}}, {"verdict", "suspect"}}};
       },
       true, ""},
      {"a negative core CPU",
       [](nlohmann::json& j) {
         j["cores"] = {{{"package", 0}, {"core", 0}, {"cpus", {-2}}, {"verdict", "suspect"}}};
       },
       true, ""},
      {"a negative hardware error count",
       [](nlohmann::json& j) {
         j["hardware_errors"] = {{{"kind", "mce"}, {"cpu", 1}, {"count", -3}}};
       },
       true, ""},
      {"failures with exit code 0",
       [](nlohmann::json& j) {
         j["exit_code"] = 0;
         j["verdict"] = "PASSED";
       },
       false, "BAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json j = fixture("bad-node2.json");
    c.change(j);
    const Fleet f = merge_reports({{"x.json", j, ""}, input("healthy-node1.json")}, std::nullopt, kNow);
    if (c.refused) {
      ASSERT_EQ(f.refused.size(), 1u);
      // An empty `status` stands for the usual wording, "out of range"; the version case has a
      // reason of its own.
      const std::string says = *c.status ? c.status : "out of range";
      EXPECT_NE(f.refused[0].reason.find(says), std::string::npos) << f.refused[0].reason;
      EXPECT_EQ(host(f, "node2"), nullptr);
      // The code is 3 and not 1: the failures in a refused report do not count, and the healthy
      // host is merged as usual.
      EXPECT_EQ(f.exit_code(), 3);
    } else {
      ASSERT_NE(host(f, "node2"), nullptr);
      EXPECT_STREQ(host(f, "node2")->status(), c.status);
      EXPECT_EQ(f.exit_code(), 1);
    }
  }
}

// Retests of many reports add up past INT_MAX without wrapping.
TEST(Merge, RetestsAddUpPastIntMax) {
  nlohmann::json j = fixture("bad-node2.json");
  for (auto& f : j["failures"]) f["retests"] = 2147483647, f["reproduced"] = 2147483647;
  const size_t per_report = j["failures"].size();
  // The same content under three source names counts as three reports; the merge does not drop
  // repeats.
  const Fleet f = merge_reports({{"a.json", j, ""}, {"b.json", j, ""}, {"c.json", j, ""}}, std::nullopt, kNow);
  ASSERT_EQ(f.hosts.size(), 1u);
  ASSERT_EQ(f.hosts[0].bad_cpus.size(), 1u) << "the fixture's failures are one CPU and workload";
  // With one failure in a report the sum is 3 * 2147483647 = 6442450941, too large even for an
  // unsigned 32-bit number. The `ull` keeps the expected value in 64 bits.
  EXPECT_EQ(f.hosts[0].bad_cpus[0].retests, 3 * per_report * 2147483647ull);
}

// Control characters in a report's strings never reach the terminal raw.
TEST(Merge, TheTableEscapesControlCharacters) {
  nlohmann::json j = fixture("bad-node2.json");
  // Sent raw, the escape sequence would clear a terminal's screen, and the carriage return would
  // let "ok" overwrite the start of the line.
  j["host"]["hostname"] = "node2\x1b[2J\rok";
  j["machine"]["processor"] = "CPU\nFORGED LINE";
  const std::string table = fleet_table(merge_reports({{"a.json", j, ""}}, std::nullopt, kNow));
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  EXPECT_EQ(table.find('\r'), std::string::npos);
  // The table has newlines of its own, so only a newline directly before the planted text shows
  // that the processor name broke its line.
  EXPECT_EQ(table.find("\nFORGED"), std::string::npos);
  // The doubled backslashes make the expected text literal: each control character becomes \x and
  // two lower-case hex digits, and the printable characters around it, "[2J" included, stay as
  // they are.
  EXPECT_NE(table.find("node2\\x1b[2J\\x0dok"), std::string::npos) << table;
  EXPECT_NE(table.find("CPU\\x0aFORGED LINE"), std::string::npos) << table;
}

} // namespace
} // namespace kxstress::fleet
