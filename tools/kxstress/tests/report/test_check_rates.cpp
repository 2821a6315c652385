#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "report/check_rates.h"

namespace kxstress {
namespace {

ThreadResult thread(unsigned cpu, std::map<std::string, double> per_check, double wall = 0, double busy = 0,
                    std::optional<double> ratio = std::nullopt, bool cpu_time_known = true) {
  ThreadResult t;
  t.cpu_time_known = cpu_time_known;
  t.cpu = cpu;
  t.throughput.per_check = std::move(per_check);
  t.wall_seconds = wall;
  t.cpu_seconds = busy;
  t.throughput.ratio_to_median = ratio;
  return t;
}

std::string printed(const std::function<void(std::FILE*)>& print) {
  std::FILE* f = std::tmpfile();
  print(f);
  std::rewind(f);
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s += char(c);
  std::fclose(f);
  return s;
}

// A CPU is compared with the others on the same check only: CPU 2's
// thousandfold slower rate on a check only it ran is no slowness.
TEST(CheckRates, EachCheckAgainstItsOwnMedian) {
  const std::vector<ThreadResult> threads = {
      thread(0, {{"avx2", 10e9}, {"x87", 2e6}}), thread(1, {{"avx2", 20e9}}),
      thread(2, {{"avx2", 30e9}, {"x87", 4e6}, {"sha", 7e6}}),
      thread(3, {{"x87", 0}}), // no timed pass: not a CPU of the check
  };
  const auto rates = rates_by_check(threads);
  ASSERT_EQ(rates.size(), 3u);
  // avx2: 10, 20, 30 -> median 20; CPU 0 at 0.5, CPU 2 at 1.5.
  EXPECT_EQ(rates[0].check, "avx2");
  EXPECT_EQ(rates[0].cpus, 3u);
  EXPECT_DOUBLE_EQ(rates[0].median, 20e9);
  EXPECT_EQ(rates[0].slowest, 0u);
  EXPECT_DOUBLE_EQ(rates[0].slowest_ratio, 0.5);
  EXPECT_EQ(rates[0].fastest, 2u);
  EXPECT_DOUBLE_EQ(rates[0].fastest_ratio, 1.5);
  // sha: CPU 2 alone is its own median.
  EXPECT_EQ(rates[1].check, "sha");
  EXPECT_EQ(rates[1].cpus, 1u);
  EXPECT_DOUBLE_EQ(rates[1].slowest_ratio, 1.0);
  // x87: 2e6 and 4e6 -> median 3e6; 2/3 and 4/3.
  EXPECT_EQ(rates[2].check, "x87");
  EXPECT_EQ(rates[2].cpus, 2u);
  EXPECT_DOUBLE_EQ(rates[2].median, 3e6);
  EXPECT_DOUBLE_EQ(rates[2].slowest_ratio, 2.0 / 3);
  EXPECT_DOUBLE_EQ(rates[2].fastest_ratio, 4.0 / 3);
  const std::string table = printed([&](std::FILE* f) { print_rates_by_check(f, rates); });
  EXPECT_NE(table.find("  avx2                      3   20.0G        0.50 (0)        1.50 (2)\n"), std::string::npos)
      << table;
  EXPECT_NE(table.find("  x87                       2   3.00M        0.67 (0)        1.33 (2)\n"), std::string::npos)
      << table;
}

// Every warning of a kind is one line that names all its CPUs (wider than
// 80 columns, it goes on at its last ": ", indented).
TEST(CheckRates, OneWarningLinePerKindNamingTheCpus) {
  const struct {
    const char* what;
    std::vector<ThreadResult> threads;
    std::string want;
  } cases[] = {
      {"none", {thread(0, {}, 10, 10, 1.0), thread(1, {}, 10, 9.5, 0.9)}, ""},
      {"one short of its time",
       {thread(0, {}, 10, 10), thread(3, {}, 10, 5)},
       "warning: CPU 3 got 50% of its time (under 90%): another process shares it\n"},
      // Shares 0.2 .. 0.8 over CPUs 0-3 and 7; CPU 5 had 95%.
      {"several, a range",
       {thread(0, {}, 10, 2), thread(1, {}, 10, 8), thread(2, {}, 10, 5), thread(3, {}, 10, 5), thread(5, {}, 10, 9.5),
        thread(7, {}, 10, 6)},
       "warning: CPUs 0-3,7 got 20-80% of their time (under 90%):\n  another process shares them\n"},
      // Slow at 0.5 and 0.7 of the median on the same checks; CPU 2's 0.4 is
      // explained by its short time and warned of as that.
      {"slow CPUs, a short one named as short",
       {thread(0, {}, 10, 10, 0.5), thread(1, {}, 10, 10, 1.0), thread(2, {}, 10, 4, 0.4), thread(4, {}, 10, 10, 0.7)},
       "warning: CPU 2 got 40% of its time (under 90%): another process shares it\n"
       "warning: CPUs 0,4 slow:\n  50-70% of the median CPU's rate on the same checks (under 80%)\n"},
      {"one slow CPU",
       {thread(0, {}, 10, 10, 1.0), thread(1, {}, 10, 10, 0.75)},
       "warning: CPU 1 ran its checks at 0.75 of the median CPU's rate (under 0.80)\n"},
      // Screen measures a core's time, not each thread's CPU time: no share
      // warning, and a slow CPU is still named.
      {"screen: CPU time not measured",
       {thread(0, {}, 10, 0, 1.0, false), thread(1, {}, 10, 0, 0.5, false)},
       "warning: CPU 1 ran its checks at 0.50 of the median CPU's rate (under 0.80)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(printed([&](std::FILE* f) { print_cpu_warnings(f, c.threads); }), c.want);
  }
}

} // namespace
} // namespace kxstress
