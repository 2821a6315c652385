#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "report/plot_grid.h"

namespace kxstress {
namespace {

// Samples: each line's time and every CPU's value (NaN: none that second).
struct Line {
  double t;
  std::vector<std::pair<unsigned, double>> values;
};

TimeGrid grid_of(size_t columns, const std::vector<Line>& lines) {
  TimeGrid g(columns);
  for (const Line& l : lines) {
    g.sample(l.t);
    for (const auto& [cpu, v] : l.values) g.add(cpu, v);
  }
  return g;
}

// Expected values worked by hand from the cases' numbers.
TEST(TimeGrid, BucketsMergeInPairsAndKeepMeanLowHigh) {
  const struct {
    const char* what;
    size_t max_columns;
    std::vector<Line> lines;
    uint64_t stride;
    std::vector<double> t0, t1;
    unsigned cpu;
    std::vector<double> mean, low, high; // of `cpu`, per column (NaN: empty)
  } cases[] = {
      {"three samples fit: one per column, a gap stays a gap",
       4,
       {{1, {{0, 10}, {1, 1}}}, {2, {{0, 20}, {1, NAN}}}, {3, {{0, 30}, {1, 3}}}},
       1,
       {1, 2, 3},
       {1, 2, 3},
       1,
       {1, NAN, 3},
       {1, NAN, 3},
       {1, NAN, 3}},
      // 1..4 fill four columns; 5 halves them to [1,2][3,4] (stride 2) and
      // opens [5,6]; 7 opens [7,8]; 9 halves again to [1..4][5..8] (stride 4)
      // and opens [9].
      {"nine samples in four columns",
       4,
       {{1, {{0, 1}}},
        {2, {{0, 2}}},
        {3, {{0, 3}}},
        {4, {{0, 4}}},
        {5, {{0, 5}}},
        {6, {{0, 6}}},
        {7, {{0, 7}}},
        {8, {{0, 8}}},
        {9, {{0, 9}}}},
       4,
       {1, 5, 9},
       {4, 8, 9},
       0,
       {2.5, 6.5, 9},
       {1, 5, 9},
       {4, 8, 9}},
      {"a spike keeps its column's high though the mean is low",
       2,
       {{0, {{3, 50}}}, {1, {{3, 50}}}, {2, {{3, 98}}}, {3, {{3, 50}}}},
       2,
       {0, 2},
       {1, 3},
       3,
       {50, 74},
       {50, 50},
       {50, 98}},
      {"a CPU first seen late has empty columns before",
       4,
       {{1, {{0, 5}}}, {2, {{0, 5}}}, {3, {{0, 5}, {7, 60}}}},
       1,
       {1, 2, 3},
       {1, 2, 3},
       7,
       {NAN, NAN, 60},
       {NAN, NAN, 60},
       {NAN, NAN, 60}},
  };
  auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TimeGrid g = grid_of(c.max_columns, c.lines);
    EXPECT_EQ(g.stride(), c.stride);
    ASSERT_EQ(g.columns(), c.t0.size());
    for (size_t i = 0; i < g.columns(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(g.t0(i), c.t0[i]);
      EXPECT_EQ(g.t1(i), c.t1[i]);
      const GridCell cell = g.cell(i, c.cpu);
      EXPECT_TRUE(same(cell.mean(), c.mean[i])) << cell.mean();
      EXPECT_TRUE(same(cell.low, c.low[i])) << cell.low;
      EXPECT_TRUE(same(cell.high, c.high[i])) << cell.high;
    }
  }
}

TEST(TimeGrid, BandIsLowestMedianOfMeansAndHighest) {
  // Column 0: CPUs 10, 1 -> low 1, median 5.5, high 10. Column 1: CPU 0
  // alone (CPU 1 had nothing) -> 20 all three. Column 2: 30 and 3 -> 3, 16.5, 30.
  const TimeGrid g = grid_of(4, {{1, {{0, 10}, {1, 1}}}, {2, {{0, 20}, {1, NAN}}}, {3, {{0, 30}, {1, 3}}}});
  const std::vector<Band> b = g.bands();
  ASSERT_EQ(b.size(), 3u);
  const double want[3][3] = {{1, 5.5, 10}, {20, 20, 20}, {3, 16.5, 30}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b[i].low, want[i][0]) << i;
    EXPECT_EQ(b[i].median, want[i][1]) << i;
    EXPECT_EQ(b[i].high, want[i][2]) << i;
  }
  const auto means = g.cpu_means();
  EXPECT_EQ(means.at(0), 20);
  EXPECT_EQ(means.at(1), 2);
}

TEST(TimeGrid, OutlyingCpusAreFarFromTheMedianFarthestFirst) {
  const struct {
    const char* what;
    std::map<unsigned, double> means;
    size_t most;
    std::vector<unsigned> want;
  } cases[] = {
      // Median 10, deviations 0 0 .1 .1 10: MAD .1, 3 sigma .445; only CPU 4.
      {"one hot CPU", {{0, 10}, {1, 10}, {2, 10.1}, {3, 9.9}, {4, 20}}, 8, {4}},
      {"all alike", {{0, 10}, {1, 10}, {2, 10}}, 8, {}},
      // MAD 0: anything beyond 2% of the median stands out; 30 is farther than 0.
      {"two, farthest first", {{0, 10}, {1, 10}, {2, 10}, {3, 10}, {4, 0}, {5, 30}, {6, 10}}, 8, {5, 4}},
      {"at most one named", {{0, 10}, {1, 10}, {2, 10}, {3, 10}, {4, 0}, {5, 30}, {6, 10}}, 1, {5}},
      // 101 against 100: 1% off, under the 2% that counts.
      {"within 2% is no outlier", {{0, 100}, {1, 100}, {2, 100}, {3, 101}}, 8, {}},
      {"a CPU without values is skipped", {{0, 10}, {1, NAN}, {2, 10}, {3, 10}}, 8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outlying_cpus(c.means, c.most), c.want);
  }
}

} // namespace
} // namespace kxstress
