/*
 * Condenses readings over time into a row of columns with a cell per CPU, then works out each
 * column's spread and the CPUs that stand apart. Call sample for a moment first and then add for
 * its readings, which go into the newest column; readings before the first sample are dropped.
 */
#include "report/plot_grid.h"

#include <algorithm>

namespace kxstress {
namespace {

double median_of(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

} // namespace

void TimeGrid::sample(double t) {
  // A column takes stride_ samples. With max_ at 4 and a stride of 1, the fifth sample first
  // merges the four columns into two, doubles the stride to 2 and then opens a third.
  if (in_open_ == 0 || in_open_ == stride_) {
    if (cols_.size() == max_) halve();
    cols_.push_back({t, t, std::vector<GridCell>(order_.size())});
    in_open_ = 0;
  }
  ++in_open_;
  cols_.back().t1 = t;
}

void TimeGrid::add(unsigned cpu, double v) {
  if (cols_.empty()) return;
  auto [it, added] = row_.try_emplace(cpu, order_.size());
  if (added) {
    order_.push_back(cpu);
    // Columns opened before this CPU appeared grow too, so halve finds the same rows in both
    // columns it merges.
    for (Column& c : cols_) c.cells.resize(order_.size());
  }
  if (!std::isnan(v)) cols_.back().cells[it->second].add(v);
}

void TimeGrid::halve() {
  size_t j = 0;
  for (size_t i = 0; i < cols_.size(); i += 2, ++j) {
    Column c = std::move(cols_[i]);
    if (i + 1 < cols_.size()) {
      c.t1 = cols_[i + 1].t1;
      for (size_t r = 0; r < c.cells.size(); ++r) c.cells[r].merge(cols_[i + 1].cells[r]);
    }
    cols_[j] = std::move(c);
  }
  cols_.resize(j);
  stride_ *= 2;
  // The open column was full (a new one was due): the next starts afresh.
}

GridCell TimeGrid::cell(size_t c, unsigned cpu) const {
  const auto r = row_.find(cpu);
  if (r == row_.end() || r->second >= cols_[c].cells.size()) return {};
  return cols_[c].cells[r->second];
}

std::vector<Band> TimeGrid::bands() const {
  std::vector<Band> out;
  for (const Column& c : cols_) {
    Band b{c.t0, c.t1};
    std::vector<double> means;
    for (const GridCell& g : c.cells) {
      if (g.n == 0) continue;
      means.push_back(g.mean());
      b.low = std::isnan(b.low) ? g.low : std::min(b.low, g.low);
      b.high = std::isnan(b.high) ? g.high : std::max(b.high, g.high);
    }
    b.median = median_of(means);
    out.push_back(b);
  }
  return out;
}

std::map<unsigned, double> TimeGrid::cpu_means() const {
  std::map<unsigned, double> out;
  for (size_t r = 0; r < order_.size(); ++r) {
    GridCell all;
    for (const Column& c : cols_)
      if (r < c.cells.size()) all.merge(c.cells[r]);
    out[order_[r]] = all.mean();
  }
  return out;
}

std::vector<unsigned> outlying_cpus(const std::map<unsigned, double>& means, size_t most) {
  std::vector<double> v;
  for (const auto& [cpu, m] : means)
    if (!std::isnan(m)) v.push_back(m);
  const double med = median_of(v);
  if (std::isnan(med)) return {};
  std::vector<double> dev;
  for (double m : v) dev.push_back(std::fabs(m - med));
  // The factor scales the median deviation to a standard deviation for normally distributed
  // values. When more than half of the CPUs agree exactly, sigma is 0 and the 2% bound decides
  // alone: of 100, 100, 100, 101 and 110, only 110 is outlying.
  const double sigma = 1.4826 * median_of(dev);
  std::vector<std::pair<double, unsigned>> far;
  for (const auto& [cpu, m] : means)
    if (!std::isnan(m) && std::fabs(m - med) > 3 * sigma && std::fabs(m - med) > 0.02 * std::fabs(med))
      far.emplace_back(std::fabs(m - med), cpu);
  std::sort(far.begin(), far.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<unsigned> out;
  for (size_t i = 0; i < far.size() && i < most; ++i) out.push_back(far[i].second);
  return out;
}

} // namespace kxstress
