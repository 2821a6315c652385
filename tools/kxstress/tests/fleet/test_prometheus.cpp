/*
 * Checks how a JSON report becomes Prometheus text and how that text reaches disk. Most tests load
 * a fixture, sometimes edit its JSON, pass it through read_report and prometheus_text, and then
 * search the text for whole expected lines or for names that must be absent. Where promtool is
 * installed, the generated text is also piped through it, with both exit status and output
 * checked. The MetricsFile tests call write_metrics instead, which reports success as an empty
 * string and failure as a message. Tests that touch the disk each make their own directory and
 * remove it at the end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "fixtures.h"
#include "fleet/prometheus.h"
#include "platform/atomic_file.h"

namespace kxstress::fleet {
namespace {

// EXPECT_TRUE does not stop the caller, so an unreadable fixture records a failure with the
// reader's error and the test goes on with empty text.
std::string metrics_of(const std::string& name) {
  std::string error;
  const auto r = read_report(fixture(name), error);
  EXPECT_TRUE(r) << error;
  return r ? prometheus_text(*r) : "";
}

// A directory of its own under the system's temporary directory.
std::filesystem::path fresh_dir(const char* tag) {
  // The random suffix keeps test processes running at the same time out of each other's directory.
  // Callers delete the directory themselves.
  const auto dir = std::filesystem::temp_directory_path() / (std::string(tag) + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  return dir;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The appended newline pins the end of the line, so an expected value of 2 does not match 20 or
// 2.5. The start is not pinned, and the order of the lines is not checked.
void expect_lines(const std::string& text, std::initializer_list<const char*> lines) {
  for (const char* line : lines)
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\nin:\n" << text;
}

// The verdict is exported as one series per possible verdict, with 1 on the one that holds and 0
// on the others. The start time is in Unix seconds: midnight of that day is 1798675200, and
// 08:01:00 adds 28860, giving 1798704060.
TEST(Prometheus, LastRunAndPerCpuCounts) {
  expect_lines(
      metrics_of("bad-node2.json"),
      {"# TYPE kxstress_last_run_verdict gauge", "kxstress_last_run_verdict{command=\"verify\",verdict=\"FAILED\"} 1",
       "kxstress_last_run_verdict{command=\"verify\",verdict=\"PASSED\"} 0",
       "kxstress_last_run_exit_code{command=\"verify\"} 1",
       // 2026-12-31T08:01:00Z
       "kxstress_last_run_start_time_seconds{command=\"verify\"} 1798704060.000",
       "kxstress_last_run_duration_seconds{command=\"verify\"} 2.250", "# TYPE kxstress_checks_total counter",
       // CPU 3 ran avx2 four times and three retests: the report counts it.
       "kxstress_checks_total{command=\"verify\",cpu=\"3\",core=\"1\",package=\"1\",workload=\"avx2\"} 7",
       "# TYPE kxstress_wrong_answers_total counter",
       "kxstress_wrong_answers_total{command=\"verify\",cpu=\"3\",core=\"1\",package=\"1\",workload=\"avx2\"} 1",
       // A healthy CPU is there with 0, not absent.
       "kxstress_wrong_answers_total{command=\"verify\",cpu=\"0\",core=\"0\",package=\"0\",workload=\"avx2\"} 0"});
}

// The edac_ce error is located by controller and DIMM, so its cpu, core and package labels are
// present but empty, while the mce event carries a full CPU location.
TEST(Prometheus, TelemetryAndHardwareErrors) {
  expect_lines(
      metrics_of("hwerror-node4.json"),
      {"kxstress_last_run_verdict{command=\"verify\",verdict=\"HARDWARE ERRORS\"} 1",
       "kxstress_cpu_temperature_max_celsius{command=\"verify\",cpu=\"2\",core=\"0\",package=\"1\"} 91.5",
       "kxstress_cpu_throttle_events_total{command=\"verify\",cpu=\"2\",core=\"0\",package=\"1\"} 4",
       "kxstress_machine_check_events_total{command=\"verify\",cpu=\"1\",core=\"1\",package=\"0\",kind=\"mce\"} 1",
       "kxstress_hardware_errors_total{command=\"verify\",kind=\"edac_ce\",cpu=\"\",core=\"\",package=\"\","
       "controller=\"mc0\",dimm=\"DIMM_A1\"} 2"});
}

// With no machine-check or throttle source, the counters are unknown: only
// the sources' availability is written, never a 0 that reads as healthy;
// and a CPU the sampler watched outside the run is not written at all.
TEST(Prometheus, UnavailableSourcesAndCpusOutsideTheRunExportNothing) {
  nlohmann::json j = fixture("hwerror-node4.json");
  // nlohmann::json turns each inner list of string-keyed pairs into an object and the outer list
  // into an array. The assignment replaces every source the fixture had.
  j["telemetry"]["sources"] = {{{"name", "interrupts"}, {"available", false}, {"reason", "not present"}},
                               {{"name", "thermal_throttle"}, {"available", false}, {"reason", "not present"}},
                               {{"name", "hwmon"}, {"available", true}, {"reason", ""}}};
  // This is an independent copy of a real telemetry entry, so CPU 9 has readings that could be
  // exported.
  nlohmann::json outside = j["telemetry"]["cpus"][0];
  outside["cpu"] = 9;
  j["telemetry"]["cpus"].push_back(outside);
  // CPU 9 also gets a topology entry, so its core and package are known. Its absence from the text
  // then comes from not being part of the run, not from missing labels.
  j["machine"]["cpus"].push_back({{"cpu", 9}, {"package", 1}, {"core", 5}, {"smt_sibling", 0}, {"core_type", ""}});
  std::string error;
  const std::string text = prometheus_text(*read_report(j, error));
  // Here "interrupts" comes out as "machine_checks" and "hwmon" as "temperatures";
  // "thermal_throttle" keeps its name. The temperature line shows that an available source still
  // exports while the other two are off.
  expect_lines(text,
               // The report's former source names are read as the new ones.
               {"kxstress_telemetry_source_available{command=\"verify\",source=\"machine_checks\"} 0",
                "kxstress_telemetry_source_available{command=\"verify\",source=\"thermal_throttle\"} 0",
                "kxstress_telemetry_source_available{command=\"verify\",source=\"temperatures\"} 1",
                "kxstress_cpu_temperature_max_celsius{command=\"verify\",cpu=\"2\",core=\"0\",package=\"1\"} 91.5"});
  // The bare metric names would also match HELP and TYPE lines, so an unavailable counter may not
  // leave even its header behind.
  for (const char* absent : {"kxstress_machine_check_events_total", "kxstress_cpu_throttle_events_total", "cpu=\"9\""})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in:\n" << text;
}

TEST(Prometheus, NoTelemetryNoTelemetryMetrics) {
  // Searching for the bare word "temperature" rules out samples and headers alike.
  const std::string text = metrics_of("version1-old.json");
  EXPECT_EQ(text.find("temperature"), std::string::npos);
  EXPECT_EQ(text.find("kxstress_last_run_start_time_seconds"), std::string::npos); // version 1 has no start time
  expect_lines(
      text, {"kxstress_wrong_answers_total{command=\"verify\",cpu=\"1\",core=\"1\",package=\"0\",workload=\"avx\"} 1"});
}

// A crash or a hang computed no answer: each is its own counter, and none
// is counted as a wrong answer (an alert would call a hang a wrong answer).
TEST(Prometheus, CrashesAndHangsAreTheirOwnKinds) {
  // These three strings stop before the value, so each serves both for the absence search and,
  // with a number appended, for an exact line.
  const char* wrong =
      "kxstress_wrong_answers_total{command=\"verify\",cpu=\"3\",core=\"1\",package=\"1\",workload=\"avx2\"}";
  const char* crash =
      "kxstress_check_crashes_total{command=\"verify\",cpu=\"3\",core=\"1\",package=\"1\",workload=\"avx2\"}";
  const char* hang =
      "kxstress_check_hangs_total{command=\"verify\",cpu=\"3\",core=\"1\",package=\"1\",workload=\"avx2\"}";
  // The wrong-answer series exists even at 0, but the crash and hang series appear only once one
  // has occurred. For "CRASH" that means wrong 0, crashes 1 and no hang series. An empty finding
  // counts as a wrong answer. One failure is relabelled per case, so 9 cannot clash with an
  // expected count.
  const struct {
    const char* finding;
    unsigned wrong, crashes, hangs; // 9: no such series
  } cases[] = {{"", 1, 9, 9}, {"WRONG ANSWER", 1, 9, 9}, {"CRASH", 0, 1, 9}, {"HANG", 0, 9, 1}};
  for (const auto& c : cases) {
    // Adds the finding to any failure message below, since all cases share the same assertions.
    SCOPED_TRACE(c.finding);
    nlohmann::json j = fixture("bad-node2.json");
    j["failures"][0]["finding"] = c.finding;
    std::string error;
    const std::string text = prometheus_text(*read_report(j, error));
    // The string built for expect_lines is a temporary that lives until the call returns, so the
    // pointer from c_str() stays valid throughout it.
    for (const auto& [series, n] : {std::pair{wrong, c.wrong}, std::pair{crash, c.crashes}, std::pair{hang, c.hangs}})
      if (n == 9)
        EXPECT_EQ(text.find(std::string(series) + " "), std::string::npos) << series << " in:\n" << text;
      else
        expect_lines(text, {(std::string(series) + " " + std::to_string(n)).c_str()});
  }
}

TEST(Prometheus, MarksABlindedRun) {
  nlohmann::json j = fixture("healthy-node1.json");
  expect_lines(metrics_of("healthy-node1.json"), {"kxstress_last_run_blinded{command=\"verify\"} 0"});
  // This field is the only difference from the fixture that gave 0 above, so it alone must turn
  // the gauge to 1.
  j["sysfs_root"] = "/srv/recorded-sys";
  std::string error;
  expect_lines(prometheus_text(*read_report(j, error)), {"kxstress_last_run_blinded{command=\"verify\"} 1"});
}

TEST(Prometheus, LabelValuesAreEscaped) {
  nlohmann::json j = fixture("hwerror-node4.json");
  // The value holds a quote, a backslash and a real newline, the three characters the text format
  // escapes in label values. A raw newline would split the sample in two; the expected text has a
  // backslash and the letter n instead.
  j["hardware_errors"][1]["dimm"] = "A\"1\\b\nc";
  std::string error;
  const std::string text = prometheus_text(*read_report(j, error));
  EXPECT_NE(text.find("dimm=\"A\\\"1\\\\b\\nc\""), std::string::npos) << text;
}

// Per package its hottest reading and its power (and its memory's), per
// DIMM its EDAC counts with 0 for a healthy one; promtool takes them.
TEST(Prometheus, PackagesAndDimms) {
  nlohmann::json j = fixture("hwerror-node4.json");
  j["telemetry"]["package_temperatures"] = {{{"package", 0}, {"max_temp_c", 81.5}},
                                            {{"package", 1}, {"max_temp_c", 92}}};
  // The null DRAM values of package 1 must lead to no memory power series for it, while package 0
  // exports its 18.5.
  j["telemetry"]["package_power"] = {{{"package", 0},
                                      {"mean_watts", 201.25},
                                      {"max_watts", 240},
                                      {"seconds", 10},
                                      {"dram_mean_watts", 18.5},
                                      {"dram_max_watts", 21}},
                                     {{"package", 1},
                                      {"mean_watts", 190},
                                      {"max_watts", 230},
                                      {"seconds", 10},
                                      {"dram_mean_watts", nullptr},
                                      {"dram_max_watts", nullptr}}};
  // The u suffix stores the counts as unsigned JSON numbers, as the parser does for non-negative
  // integers. The first row has an empty dimm and label, and the output keeps both as empty
  // labels.
  j["telemetry"]["memory_errors"] = {
      {{"controller", "mc0"}, {"dimm", ""}, {"label", ""}, {"ce", 2u}, {"ue", 0u}},
      {{"controller", "mc0"}, {"dimm", "dimm0"}, {"label", "A1"}, {"ce", 0u}, {"ue", 0u}},
      {{"controller", "mc0"}, {"dimm", "dimm1"}, {"label", "A2"}, {"ce", 2u}, {"ue", 0u}}};
  std::string error;
  const auto view = read_report(j, error);
  // Fatal on purpose, because the next line dereferences the result.
  ASSERT_TRUE(view) << error;
  const std::string text = prometheus_text(*view);
  // Readings are written with one decimal, so 92 becomes 92.0. 201.25 is exact in binary and thus
  // a tie, which rounds to the even digit: 201.2.
  expect_lines(
      text,
      {"# TYPE kxstress_package_temperature_max_celsius gauge",
       "kxstress_package_temperature_max_celsius{command=\"verify\",package=\"0\"} 81.5",
       "kxstress_package_temperature_max_celsius{command=\"verify\",package=\"1\"} 92.0",
       "kxstress_package_power_mean_watts{command=\"verify\",package=\"0\"} 201.2",
       "kxstress_package_power_max_watts{command=\"verify\",package=\"1\"} 230.0",
       "kxstress_memory_power_mean_watts{command=\"verify\",package=\"0\"} 18.5",
       "# TYPE kxstress_memory_errors_total counter",
       "kxstress_memory_errors_total{command=\"verify\",controller=\"mc0\",dimm=\"dimm0\",label=\"A1\",kind=\"ce\"} 0",
       "kxstress_memory_errors_total{command=\"verify\",controller=\"mc0\",dimm=\"dimm1\",label=\"A2\",kind=\"ce\"} 2",
       "kxstress_memory_errors_total{command=\"verify\",controller=\"mc0\",dimm=\"\",label=\"\",kind=\"ue\"} 0"});
  EXPECT_EQ(text.find("kxstress_memory_power_mean_watts{command=\"verify\",package=\"1\"}"), std::string::npos)
      << "package 1 has no dram domain: absent, not 0";
  // The HELP texts name every kind the report counts.
  EXPECT_NE(text.find("by kind (mce, dfr, thr, edac_ce, edac_ue)"), std::string::npos) << text;
  // A report whose memory_errors source is unavailable writes no DIMM at all.
  j["telemetry"]["sources"] = {{{"name", "memory_errors"}, {"available", false}, {"reason", "not present"}}};
  // The memory_errors rows are still in the document, so the source's availability alone must
  // suppress them. The earlier text was rendered before this edit and still holds the DIMM lines
  // for promtool.
  const auto blind = read_report(j, error);
  ASSERT_TRUE(blind) << error;
  EXPECT_EQ(prometheus_text(*blind).find("kxstress_memory_errors_total"), std::string::npos);
  // A plain return, not a skip: the assertions above have already run and their result should
  // stand.
  if (std::system("promtool --version >/dev/null 2>&1") != 0) return;
  const auto dir = fresh_dir("kx-prom-");
  // The temporary stream is closed at the end of this statement, so the content is on file before
  // promtool reads it.
  std::ofstream(dir / "metrics.prom") << text;
  const std::string cmd =
      "promtool check metrics < '" + (dir / "metrics.prom").string() + "' > '" + (dir / "out").string() + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << read_file(dir / "out");
  // Stdout and stderr both went to this file, so a remark fails the test even when the exit status
  // is 0.
  EXPECT_EQ(read_file(dir / "out"), "");
  std::filesystem::remove_all(dir);
}

// promtool, Prometheus's own parser and linter, accepts every fixture's
// metrics (Debian's prometheus package; the fleet target installs it).
TEST(Prometheus, PromtoolAcceptsTheOutput) {
  if (std::system("promtool --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  const auto dir = fresh_dir("kx-prom-");
  // Each round reuses the same two files; the stream and the shell redirection both truncate, so
  // nothing carries over from the previous fixture.
  for (const char* name : {"healthy-node1.json", "bad-node2.json", "hwerror-node4.json", "version1-old.json"}) {
    const auto file = dir / "metrics.prom";
    std::ofstream(file) << metrics_of(name);
    const std::string cmd = "promtool check metrics < '" + file.string() + "' > '" + (dir / "out").string() + "' 2>&1";
    const int status = std::system(cmd.c_str());
    const std::string said = read_file(dir / "out");
    EXPECT_EQ(status, 0) << name << ": " << said;
    EXPECT_EQ(said, "") << name; // no lint complaints either
  }
  std::filesystem::remove_all(dir);
}

// The metrics file goes through the report's atomic writer: replaced whole,
// no temporary file left where the textfile collector looks.
TEST(MetricsFile, ReplacesWholeAndLeavesNoTemporaryFile) {
  const auto dir = fresh_dir("kx-metrics-");
  const std::string path = (dir / "m.prom").string();
  // Puts an existing file in place, so that write_metrics has something to replace.
  ASSERT_EQ(write_file_atomically(path, "first\n"), "");
  ASSERT_EQ(write_metrics(path, fixture("bad-node2.json")), "");
  // Full equality catches any remnant of the old content and shows that write_metrics emits the
  // same text as prometheus_text.
  EXPECT_EQ(read_file(path), metrics_of("bad-node2.json"));
  // A default-constructed iterator is the end, so the distance is the number of entries: 1 means
  // the metrics file alone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  std::filesystem::remove_all(dir);
}

TEST(MetricsFile, FailureNamesThePathAndKeepsTheOldFile) {
  const std::string error = write_metrics("/nonexistent-dir/m.prom", fixture("healthy-node1.json"));
  EXPECT_NE(error.find("cannot write the metrics to '/nonexistent-dir/m.prom'"), std::string::npos) << error;

  // A target that cannot be replaced (a non-empty directory) keeps its
  // content and leaves no temporary file beside it.
  const auto dir = fresh_dir("kx-metrics-");
  // A regular file cannot be renamed over a directory, so the write fails although its parent
  // exists and is writable.
  std::filesystem::create_directories(dir / "m.prom" / "inside");
  EXPECT_NE(write_metrics((dir / "m.prom").string(), fixture("healthy-node1.json")), "");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "m.prom" / "inside"));
  // The iterator does not descend, so only m.prom itself is counted.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  std::filesystem::remove_all(dir);

  // A document that is not a report writes nothing.
  EXPECT_NE(write_metrics((dir / "x.prom").string(), nlohmann::json::object()).find("not a kxstress report"),
            std::string::npos);
}

} // namespace
} // namespace kxstress::fleet
