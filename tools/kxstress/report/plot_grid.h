// The heat map's data: one metric of every CPU over time, bucketed as the
// series is read so that any length fits in a bounded grid. Columns are
// runs of `stride` samples; when `max_columns` fill, each two neighbours
// merge and the stride doubles, so the columns stay evenly spaced over the
// whole run. Each cell keeps its CPU's mean, lowest and highest value there.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace kxstress {

struct GridCell {
  double sum = 0, low = NAN, high = NAN;
  uint32_t n = 0;
  double mean() const { return n ? sum / n : NAN; }
  void add(double v) {
    sum += v, ++n;
    if (!(v >= low)) low = v;
    if (!(v <= high)) high = v;
  }
  void merge(const GridCell& c) {
    if (c.n == 0) return;
    sum += c.sum, n += c.n;
    if (!(c.low >= low)) low = c.low;
    if (!(c.high <= high)) high = c.high;
  }
};

// Across the CPUs in one column: the lowest value any CPU read, the median
// of the CPUs' means, the highest value any CPU read.
struct Band {
  double t0 = 0, t1 = 0;
  double low = NAN, median = NAN, high = NAN;
};

class TimeGrid {
public:
  explicit TimeGrid(size_t max_columns) : max_(max_columns < 2 ? 2 : max_columns) {}

  // One sample line begins at time t; its values follow with add().
  void sample(double t);
  // CPU `cpu`'s value in the current sample (NaN: nothing, a gap).
  void add(unsigned cpu, double v);

  size_t columns() const { return cols_.size(); }
  uint64_t stride() const { return stride_; }
  const std::vector<unsigned>& cpus() const { return order_; } // as first seen
  // Column c's time span and its cell of CPU `cpu` (empty when none).
  double t0(size_t c) const { return cols_[c].t0; }
  double t1(size_t c) const { return cols_[c].t1; }
  GridCell cell(size_t c, unsigned cpu) const;
  std::vector<Band> bands() const;
  // Each CPU's mean over the whole run (NaN without a value).
  std::map<unsigned, double> cpu_means() const;

private:
  struct Column {
    double t0 = 0, t1 = 0;
    std::vector<GridCell> cells; // by row (order_)
  };
  void halve();
  size_t max_;
  uint64_t stride_ = 1, in_open_ = 0;
  std::vector<Column> cols_;
  std::map<unsigned, size_t> row_;
  std::vector<unsigned> order_;
};

// CPUs whose run mean lies far from the others': more than 3 robust standard
// deviations (1.4826 times the median absolute deviation) and more than 2%
// from the median of the CPUs' means. Farthest first, at most `most`.
std::vector<unsigned> outlying_cpus(const std::map<unsigned, double>& means, size_t most);

} // namespace kxstress
