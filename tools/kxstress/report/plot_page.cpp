/*
 * Reads a series of JSON lines, a header and then one sample per line, and builds from it and an
 * optional report a single HTML page of inline SVG charts and a verdict grid. plot_page() drives
 * the work: as it streams, every accepted CPU value goes into that metric's TimeGrid and, apart
 * from skipped gaps, into that CPU's Curve, so memory stays bounded for a run of any length, while
 * notable moments are collected as events. After the last line the curves must be finished before
 * they are read. The number of CPUs then decides whether chart() draws a line per CPU or
 * heat_chart() draws a heat map with a band below it, and both place time and events by the same
 * frame geometry. Verdicts come from the report where it has them, otherwise from the last sample.
 */
#include "report/plot_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "base/json_nesting.h"
#include "report/plot_grid.h"
#include "report/series.h"

namespace kxstress {
namespace {

using nlohmann::json;

// A curve thinned to a bounded number of points as it is read. Each bucket
// of `stride` samples keeps its lowest and its highest value, each at the
// time it was read, so a spike of one sample is never averaged away; when
// the buckets fill, each two neighbours merge and the stride doubles, so
// what is kept stays evenly spaced over the whole series. A bucket without a
// value is a gap.
class Curve {
public:
  // NaN counts toward the stride like a value, so a bucket covers a fixed number of pushes and
  // starts at its first push even if that one had no value. A bucket that saw nothing but NaN
  // stays invalid and becomes a gap.
  void push(double t, double v) {
    if (count_++ == 0) open_ = Bucket{t};
    if (!std::isnan(v)) open_.add(t, v);
    // Equality is enough here: stride_ changes in flush() alone, right after count_ went back to
    // 0, so the count can't step past it.
    if (count_ == stride_) flush();
  }
  // Must run after the last push() and before points(), which stays empty until then. It closes a
  // partly filled bucket, so the tail of the series is drawn too, and rebuilds the points from
  // scratch, so a second call with nothing pushed between gives the same result.
  void finish() {
    if (count_ != 0) flush();
    points_.clear();
    for (const Bucket& b : buckets_) {
      if (!b.valid()) {
        // The NaN point is what chart() splits a curve on; it carries the time at which the gap
        // began.
        points_.emplace_back(b.t0, NAN);
        continue;
      }
      // The two extremes go out in time order, or the line would run backwards. A bucket with its
      // low of 40 at t=7 and its high of 90 at t=3 gives (3, 90) and then (7, 40).
      const bool low_first = b.t_low <= b.t_high;
      points_.emplace_back(low_first ? b.t_low : b.t_high, low_first ? b.low : b.high);
      // Equal times mean one sample, or equal values throughout, since ties keep the first time
      // seen; one point is enough then. At stride 1 this yields exactly one point per sample.
      if (b.t_low != b.t_high) points_.emplace_back(low_first ? b.t_high : b.t_low, low_first ? b.high : b.low);
    }
  }
  // After finish(): at most 2 * kPlotBuckets points.
  const std::vector<std::pair<double, double>>& points() const { return points_; }
  uint64_t stride() const { return stride_; } // samples per bucket
  uint64_t samples() const { return samples_; }

private:
  // low and high are either both NaN or both set, which is why valid() needs to test just one of
  // them.
  struct Bucket {
    double t0 = 0; // when it began
    double low = NAN, high = NAN, t_low = 0, t_high = 0;
    bool valid() const { return !std::isnan(low); }
    void add(double t, double v) {
      // Written as a negated comparison because any comparison with NaN is false: the first value
      // replaces both NaN bounds. A plain v < low would leave them NaN for good. A tie keeps the
      // earlier time.
      if (!(v >= low)) low = v, t_low = t;
      if (!(v <= high)) high = v, t_high = t;
    }
    // Replays the other bucket's two extremes with their own times, so merging loses no peak. t0
    // stays that of the left, earlier bucket, and an invalid neighbour adds nothing.
    void merge(const Bucket& b) {
      if (b.valid()) add(b.t_low, b.low), add(b.t_high, b.high);
    }
  };
  // With room for 4 buckets, samples 1 to 4 fill it and merge into 2 buckets of stride 2; samples
  // 5 to 8 fill it again and leave 2 of stride 4. The merge pairs neighbours, so kPlotBuckets has
  // to be even: an odd last bucket would have no partner and be cut off by the resize.
  void flush() {
    samples_ += count_;
    buckets_.push_back(open_);
    count_ = 0;
    if (buckets_.size() < kPlotBuckets) return;
    size_t j = 0;
    for (size_t i = 0; i + 1 < buckets_.size(); i += 2) {
      Bucket b = buckets_[i];
      b.merge(buckets_[i + 1]);
      // Merging in place works because the write position j is half of i and so never passes the
      // buckets still to be read.
      buckets_[j++] = b;
    }
    buckets_.resize(j);
    stride_ *= 2;
  }
  std::vector<Bucket> buckets_;
  Bucket open_;
  std::vector<std::pair<double, double>> points_;
  uint64_t stride_ = 1, count_ = 0, samples_ = 0;
};

struct Metric {
  const char* key; // in each CPU's entry of a series line
  const char* id;  // the chart's element id
  const char* title;
  const char* unit;
  double scale;      // the value shown is key's value times this
  bool connect_gaps; // null is "nothing finished in that second", not a missing source
  bool from_zero;    // a rate: its axis starts at zero, so that half the height is half the rate
};

// plot_page() sizes its curves and grids by this table and uses one index for all three, so a row
// added here gets its own storage and its own chart. The order of the rows is the order of the
// charts on the page. With the scale of 1e-9, a reading of 2.5e9 results/s is shown as 2.5.
const Metric kMetrics[] = {
    {"temp_c", "plot-temp", "Temperature", "\u00b0C", 1, false, false},
    {"clock_mhz", "plot-clock", "Clock", "MHz", 1, false, false},
    {"results_per_s", "plot-throughput", "Throughput of the checked passes", "G results/s", 1e-9, true, true},
    {"gb_per_s", "plot-memory", "Memory check throughput", "GB/s moved", 1, true, true},
};

// What happened when, marked on every chart's time axis.
struct Event {
  double t;
  // Kept as a bare pointer, so it must point at text that outlives the event; plot_page() passes
  // string literals.
  const char* kind; // "wrong-answer", "crash", "hang", "throttle", "machine-check"
  long cpu;         // -1: the machine's (a broadcast machine check)
};
constexpr size_t kEventsKept = 2000; // per kind: more would be one smear
// The page's event summary walks this list, so a kind missing from it would be drawn but not
// listed. The same words are the CSS classes that colour the marks in kStyle.
const char* const kEventKinds[] = {"wrong-answer", "crash", "hang", "throttle", "machine-check"};

// The marks: a line across the plot at each event's time, at most one per
// kind and pixel column, its title naming the CPUs.
std::string event_marks(const std::vector<Event>& events, const std::function<double(double)>& x, double top,
                        double bottom) {
  // Rounding to whole pixels is what merges events: two throttles at x = 100.2 and x = 100.4 share
  // the key 100 and give one line. The line stands at the exact time of the first of them in list
  // order. The stored pointers refer into `events`, which must not change while the map is in use.
  std::map<std::pair<std::string, long>, std::vector<const Event*>> at; // kind, pixel
  for (const Event& e : events) at[{e.kind, std::lround(x(e.t))}].push_back(&e);
  std::string s = "<g class=\"events\">\n";
  for (const auto& [key, list] : at) {
    std::string who;
    // Caps the tooltip at eight names; a throttle that hits a whole large machine at once would
    // otherwise list hundreds.
    for (size_t i = 0; i < list.size() && i < 8; ++i)
      who += (i ? ", " : "") + (list[i]->cpu < 0 ? std::string("machine") : fmt::format("CPU {}", list[i]->cpu));
    if (list.size() > 8) who += ", ...";
    // The hyphenated form stays in the class and data-kind, where a space would split it in two;
    // the readable copy is for the title.
    std::string word = key.first;
    std::replace(word.begin(), word.end(), '-', ' ');
    s += fmt::format("<line class=\"event {0}\" data-kind=\"{0}\" data-t=\"{1}\" x1=\"{2:.1f}\" y1=\"{3}\" "
                     "x2=\"{2:.1f}\" y2=\"{4}\"><title>{5} at {1:.1f} s: {6}</title></line>\n",
                     key.first, list.front()->t, x(list.front()->t), top, bottom, word, who);
  }
  return s + "</g>\n";
}

// Keeps about three significant digits by size: 1234.6 gives "1235", 45.67 gives "45.7" and
// 3.14159 gives "3.14". Zero has its own case so that the foot of an axis reads "0" and not
// "0.00".
std::string number(double v) {
  if (v == 0) return "0";
  const double a = std::fabs(v);
  if (a >= 100) return fmt::format("{:.0f}", v);
  if (a >= 10) return fmt::format("{:.1f}", v);
  return fmt::format("{:.2f}", v);
}

// About five round steps over [lo, hi].
double tick_step(double lo, double hi) {
  // The lower bound on the span keeps log10 away from zero when lo equals hi.
  const double span = std::max(hi - lo, 1e-9);
  const double raw = span / 5;
  // p is the power of ten at or below the raw step, and the first round multiple that reaches the
  // raw step wins. Over [0, 130] the raw step is 26 and p is 10; 10, 20 and 25 are too small, so
  // the step is 50.
  const double p = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (raw <= m * p) return m * p;
  // raw lies below 10 * p by construction, so the loop normally returns first; this covers
  // rounding in log10 and pow.
  return 10 * p;
}

constexpr size_t kLegendCpus = 64;

// The hue depends on the CPU number alone, so a CPU has the same colour in each chart and legend.
// Neighbouring numbers land far apart on the wheel: CPUs 0, 1, 2 and 3 get hues 0, 138, 275 and
// 53.
std::string color(unsigned cpu) { return fmt::format("hsl({:.0f},70%,42%)", std::fmod(cpu * 137.508, 360.0)); }

// The unit changes only at twice its size, so short spans keep some resolution: 119 gives "119 s",
// 5400 gives "90 min" and 7200 gives "2.0 h".
std::string time_label(double s) {
  if (s >= 7200) return fmt::format("{:.1f} h", s / 3600);
  if (s >= 120) return fmt::format("{:.0f} min", s / 60);
  return fmt::format("{:.0f} s", s);
}

// One chart: a polyline per CPU (split at gaps), axes with round ticks.
// The value axis over [lo, hi]: round bounds with room, so that no curve
// runs along the frame; a rate's from zero, nothing below zero.
struct Axis {
  double lo, hi, step;
};
// Takes the scaled lowest and highest value. Temperatures from 41 to 68 give a step of 10 and
// rounded bounds of 40 and 70; the room below (1) and above (2) is less than a quarter step, so
// the axis becomes 30 to 80.
Axis value_axis(const Metric& m, double lo, double hi) {
  // Done before the step is chosen, so that the step suits the whole axis from zero and not just
  // the range the curve covers.
  if (m.from_zero) lo = 0;
  // A flat curve would leave an axis of no height, by which Frame::y() divides. A temperature
  // steady at 50 is treated as 49 to 51 here.
  if (hi - lo < 1e-9) lo -= 1, hi += 1;
  const double step = tick_step(lo, hi);
  // The bounds before rounding are kept to measure how much room the rounding left.
  const double vmin = lo, vmax = hi;
  lo = std::floor(lo / step) * step, hi = std::ceil(hi / step) * step;
  if (vmin - lo < step / 4 && !m.from_zero) lo -= step;
  if (hi - vmax < step / 4) hi += step;
  if (vmin >= 0 && lo < 0) lo = 0; // no metric drawn here goes below zero
  return {lo, hi, step};
}

// A chart's plotting area: time across from left to right - right, values
// up from bottom to top.
struct Frame {
  // t1 and the height of the axis are divisors below, so t1 must be above zero and axis.hi above
  // axis.lo. Both callers raise t1 to at least 1, and value_axis() widens a flat range.
  double width, left, right, top, bottom, t1;
  Axis axis;
  // With width 960, left 64 and right 16 there are 880 pixels to share, so t = 50 of 100 lands at
  // 64 + 440 = 504.
  double x(double t) const { return left + (width - left - right) * t / t1; }
  // SVG's y grows downwards, hence the 1 - fraction: axis.lo falls on bottom and axis.hi on top.
  double y(double v) const { return top + (bottom - top) * (1 - (v - axis.lo) / (axis.hi - axis.lo)); }
};

// The frame's grid, round ticks of value and time, its axes and the events.
std::string frame_svg(const Frame& f, const std::vector<Event>& events) {
  std::string s = "<g class=\"axes\">\n";
  // The bound has half a step to spare because repeated addition drifts: the last tick may come
  // out a hair above axis.hi, and an exact comparison would then drop the top grid line.
  for (double v = f.axis.lo; v <= f.axis.hi + f.axis.step / 2; v += f.axis.step)
    s += fmt::format("<line class=\"grid\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\"/>"
                     "<text class=\"tick\" x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"end\">{}</text>\n",
                     f.left, f.y(v), f.width - f.right, f.y(v), f.left - 6, f.y(v) + 4, number(v));
  const double tstep = tick_step(0, f.t1);
  for (double t = 0; t <= f.t1 + tstep / 2; t += tstep)
    s += fmt::format("<text class=\"tick\" x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">{}</text>\n", f.x(t),
                     f.bottom + 18, time_label(t));
  s += fmt::format("<line class=\"axis\" x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\"/>"
                   "<line class=\"axis\" x1=\"{0}\" y1=\"{2}\" x2=\"{3}\" y2=\"{2}\"/>\n</g>\n",
                   f.left, f.top, f.bottom, f.width - f.right);
  return s + event_marks(
                 events, [&](double t) { return f.x(t); }, f.top, f.bottom);
}

std::string chart(const Metric& m, const std::map<unsigned, Curve>& curves, double t_end,
                  const std::vector<Event>& events) {
  constexpr double W = 960, H = 280, L = 64, R = 16, T = 32, B = 40;
  // Starting from the wrong way round makes lo > hi mean that no value was seen, which is tested
  // twice below.
  double lo = INFINITY, hi = -INFINITY;
  for (const auto& [cpu, c] : curves)
    for (const auto& [t, v] : c.points())
      if (!std::isnan(v)) lo = std::min(lo, v * m.scale), hi = std::max(hi, v * m.scale);
  // The lowest and highest value drawn, as read (for a reader of the page
  // who wants the figure a curve's peak stands for).
  const std::string range =
      lo > hi ? "" : fmt::format(" data-lowest=\"{}\" data-highest=\"{}\"", lo / m.scale, hi / m.scale);
  std::string s = fmt::format(
      "<section class=\"chart\"><h2>{} <small>({})</small></h2>\n"
      "<svg id=\"{}\" class=\"plot\" data-metric=\"{}\"{} xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} {}\" "
      "width=\"{}\" height=\"{}\" role=\"img\" aria-label=\"{} per CPU over time\">\n",
      m.title, html_escape(m.unit), m.id, m.key, range, W, H, W, H, m.title);
  // Returns before value_axis() would be handed infinities. The svg element with the metric's id
  // is written all the same, so the chart's place on the page does not vanish.
  if (lo > hi) {
    s += fmt::format("<text class=\"empty\" x=\"{}\" y=\"{}\" text-anchor=\"middle\">no values: the source is "
                     "unavailable on this machine, or nothing of this kind ran</text>\n</svg></section>\n",
                     W / 2, H / 2);
    return s;
  }
  // A series whose only sample is at t = 0 has t_end = 0; the minimum of one second keeps
  // Frame::x() from dividing by zero.
  const Frame f{W, L, R, T, H - B, std::max(t_end, 1.0), value_axis(m, lo, hi)};
  auto x = [&](double t) { return f.x(t); };
  auto y = [&](double v) { return f.y(v); };
  // SVG paints in document order, so grid and events go in before the curves, which then lie on
  // top of them.
  s += frame_svg(f, events);
  for (const auto& entry : curves) {
    const auto cpu = entry.first; // a plain copy: lambdas may not capture a structured binding (C++20)
    const auto& c = entry.second;
    std::string pts;
    double x0 = 0, y0 = 0;
    unsigned n = 0;
    // Ends the current run of points and resets its state. A single point becomes a circle,
    // because a polyline of one point paints nothing; an empty run writes nothing, so gaps in a
    // row or at either end do no harm. Values 5, 6, NaN, 7 give one polyline of two points and one
    // dot.
    auto line = [&] {
      if (n == 1) // a point alone: a dot
        s += fmt::format("<circle class=\"dot\" data-cpu=\"{}\" fill=\"{}\" cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"2\">"
                         "<title>CPU {}</title></circle>\n",
                         cpu, color(cpu), x0, y0, cpu);
      // Has to be remembered before n is reset, or the lone point would be written a second time
      // as a polyline.
      const bool alone = n == 1;
      n = 0;
      if (pts.empty() || alone) return pts.clear();
      s += fmt::format("<polyline class=\"curve\" data-cpu=\"{}\" stroke=\"{}\" points=\"{}\"><title>CPU {}</title>"
                       "</polyline>\n",
                       cpu, color(cpu), pts, cpu);
      pts.clear();
    };
    for (const auto& [t, v] : c.points()) {
      if (std::isnan(v)) {
        line();
        continue;
      }
      // Values are stored as read and scaled here at drawing time; x0 and y0 keep the latest point
      // for the case that it stays alone in its run.
      x0 = x(t), y0 = y(v * m.scale), ++n;
      pts += fmt::format("{}{:.1f},{:.1f}", pts.empty() ? "" : " ", x0, y0);
    }
    line();
  }
  s += "</svg>\n";
  // Which colour is which CPU; past a few dozen the lines' own titles say it.
  if (curves.size() <= kLegendCpus) {
    s += "<div class=\"legend\">";
    // A CPU can own a curve made of gaps alone, since missing readings are pushed too; it gets no
    // legend entry because no line of its colour exists.
    for (const auto& [cpu, c] : curves)
      if (std::any_of(c.points().begin(), c.points().end(), [](const auto& p) { return !std::isnan(p.second); }))
        s += fmt::format("<span class=\"swatch\" data-cpu=\"{}\"><i style=\"background:{}\"></i>CPU {}</span>", cpu,
                         color(cpu), cpu);
    s += "</div>\n";
  } else {
    s += fmt::format("<p class=\"basis\">{} CPUs: point at a line for its CPU.</p>\n", curves.size());
  }
  s += "</section>\n";
  return s;
}

// Ten steps from dark (low) to bright (high), a perceptual ramp (viridis'
// stops), and the step a value falls in.
const char* const kRamp[] = {"#440154", "#482878", "#3e4989", "#31688e", "#26828e",
                             "#1f9e89", "#35b779", "#6ece58", "#b5de2b", "#fde725"};
constexpr int kLevels = int(std::size(kRamp));
// Splits [lo, hi] into kLevels equal parts. From 40 to 80, a value of 60 falls in step 5; 80
// itself computes to 10 and is clamped to the last step, 9. v must not be NaN, as converting that
// to int is undefined, so callers skip empty cells first.
int level(double v, double lo, double hi) {
  // When all cells are equal there is no range to divide by, and a middle colour says neither low
  // nor high.
  if (hi <= lo) return kLevels / 2;
  return std::clamp(int((v - lo) / (hi - lo) * kLevels), 0, kLevels - 1);
}

// Many CPUs: the metric as a heat map, a row per CPU and a column per time
// bucket (its CPU's mean there), with the outlying CPUs named at their row;
// beside it the band of the lowest, the median and the highest CPU over
// time, the outliers' own curves drawn over it.
std::string heat_chart(const Metric& m, const TimeGrid& g, const std::map<unsigned, Curve>& curves, double t_end,
                       const std::vector<Event>& events) {
  std::vector<unsigned> rows;
  double lo = INFINITY, hi = -INFINITY;
  // The colour range comes from the cells' means, because means are what the cells show; using the
  // raw extremes would let one spike squeeze the rest into a few colours. CPUs without a single
  // value get no row.
  for (unsigned cpu : g.cpus()) {
    bool any = false;
    for (size_t c = 0; c < g.columns(); ++c)
      if (const GridCell cell = g.cell(c, cpu); cell.n) {
        any = true;
        lo = std::min(lo, cell.mean() * m.scale), hi = std::max(hi, cell.mean() * m.scale);
      }
    if (any) rows.push_back(cpu);
  }
  // The grid lists CPUs as first seen. Sorting puts the rows in CPU order, which the two labels
  // naming the first and last row depend on.
  std::sort(rows.begin(), rows.end());
  std::string s =
      fmt::format("<section class=\"chart heat\"><h2>{} <small>({})</small></h2>\n", m.title, html_escape(m.unit));
  // Returns before the row height is divided by the number of rows and before front() and back()
  // are read, which all need at least one row.
  if (rows.empty()) {
    s += fmt::format("<svg id=\"{}\" class=\"plot\" data-metric=\"{}\" xmlns=\"http://www.w3.org/2000/svg\" "
                     "viewBox=\"0 0 960 80\" width=\"960\" height=\"80\"><text class=\"empty\" x=\"480\" y=\"44\" "
                     "text-anchor=\"middle\">no values: the source is unavailable on this machine, or nothing of "
                     "this kind ran</text></svg></section>\n",
                     m.id, m.key);
    return s;
  }
  const std::map<unsigned, double> means = g.cpu_means();
  // The means are unscaled here. Both limits of the outlier test grow in proportion to the values,
  // so the scale would not change who is picked.
  const std::vector<unsigned> outliers = outlying_cpus(means, 8);
  constexpr double W = 960, L = 64, R = 90, T = 12, B = 40;
  // The rows share 520 pixels within limits: up to 52 rows get the full 10 pixels each, 128 rows
  // get about 4, and from 260 rows on each keeps 2 and the picture grows taller instead.
  const double rh = std::clamp(520.0 / double(rows.size()), 2.0, 10.0);
  const double H = T + rh * double(rows.size()) + B;
  const double t1 = std::max(t_end, 1.0);
  // The same mapping as Frame::x() with the W, L, R and t1 that the band's frame gets below, so a
  // moment in the heat map stands straight above the same moment in the band.
  auto x = [&](double t) { return L + (W - L - R) * t / t1; };
  s += fmt::format(
      "<svg id=\"{}-heat\" class=\"plot heatmap\" data-metric=\"{}\" data-rows=\"{}\" "
      "data-columns=\"{}\" data-stride=\"{}\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} {:.0f}\" "
      "width=\"{}\" height=\"{:.0f}\" role=\"img\" aria-label=\"{} per CPU over time, as colour\">\n",
      m.id, m.key, rows.size(), g.columns(), g.stride(), W, H, W, H, m.title);
  // A row's cells of one colour in a row are one rectangle, half a pixel
  // taller so that no seam shows between rows.
  for (size_t r = 0; r < rows.size(); ++r) {
    const double y = T + rh * double(r);
    int run_level = -1;
    double run_x0 = 0, run_x1 = 0;
    // Writes the open rectangle, if there is one, and marks none as open (-1), so calling it twice
    // in a row is harmless. The minimum width keeps a last column with a single sample, which
    // spans no time, visible.
    auto close_run = [&] {
      if (run_level >= 0)
        s += fmt::format("<rect class=\"cell\" data-cpu=\"{}\" data-level=\"{}\" x=\"{:.1f}\" y=\"{:.1f}\" "
                         "width=\"{:.1f}\" height=\"{:.1f}\" fill=\"{}\"/>\n",
                         rows[r], run_level, run_x0, y, std::max(run_x1 - run_x0, 0.5), rh + 0.5, kRamp[run_level]);
      run_level = -1;
    };
    for (size_t c = 0; c < g.columns(); ++c) {
      const GridCell cell = g.cell(c, rows[r]);
      // A column spans from its first sample to the next column's first.
      const double x0 = x(g.t0(c)), x1 = c + 1 < g.columns() ? x(g.t0(c + 1)) : x(g.t1(c));
      // A gap ends the run; otherwise the rectangle would stretch over the time without values and
      // colour it in.
      if (cell.n == 0) {
        close_run();
        continue;
      }
      const int k = level(cell.mean() * m.scale, lo, hi);
      // Levels 3, 3, 5 give two rectangles: the first starts at column 0 and is stretched by
      // run_x1 over column 1, the second starts at column 2. The old run has to be closed before
      // run_level and run_x0 are overwritten.
      if (k != run_level) close_run(), run_level = k, run_x0 = x0;
      run_x1 = x1;
    }
    close_run();
  }
  for (unsigned cpu : outliers) {
    const auto at = std::find(rows.begin(), rows.end(), cpu);
    if (at == rows.end()) continue;
    // The middle of the CPU's row, found by its position in the sorted list; the 4 added below
    // lowers the text's baseline so that the label looks centred on it.
    const double y = T + rh * double(at - rows.begin()) + rh / 2;
    s += fmt::format("<text class=\"outlier\" data-cpu=\"{}\" x=\"{:.1f}\" y=\"{:.1f}\">\u2190 CPU {}<title>CPU {}: "
                     "mean {} {}</title></text>\n",
                     cpu, W - R + 4, y + 4, cpu, cpu, number(means.at(cpu) * m.scale), html_escape(m.unit));
  }
  const double tstep = tick_step(0, t1);
  for (double t = 0; t <= t1 + tstep / 2; t += tstep)
    s += fmt::format("<text class=\"tick\" x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">{}</text>\n", x(t),
                     H - B + 18, time_label(t));
  s += fmt::format("<text class=\"tick\" x=\"{}\" y=\"{:.1f}\" text-anchor=\"end\">CPU {}</text>"
                   "<text class=\"tick\" x=\"{}\" y=\"{:.1f}\" text-anchor=\"end\">CPU {}</text>\n",
                   L - 6, T + 10, rows.front(), L - 6, H - B, rows.back());
  // Drawn after the cells, which would otherwise paint over the marks.
  s += event_marks(events, x, T, H - B);
  s += "</svg>\n<div class=\"legend ramp\">";
  // Each swatch is labelled with the value at which its step begins: from 40 to 80 they read 40,
  // 44 and so on up to 76, and the text after them supplies the upper end, 80.
  for (int k = 0; k < kLevels; ++k)
    s += fmt::format("<span class=\"swatch\" data-level=\"{}\"><i style=\"background:{};height:10px\"></i>{}</span>", k,
                     kRamp[k], number(lo + (hi - lo) * k / kLevels));
  s += fmt::format("<span class=\"basis\">to {} {}; each cell its CPU's mean over {} sample{}</span></div>\n",
                   number(hi), html_escape(m.unit), g.stride(), g.stride() == 1 ? "" : "s");

  // The band: lowest, median and highest CPU per column.
  const std::vector<Band> bands = g.bands();
  // Computed afresh because the band shows the extremes read and not the means, so its range can
  // be wider than that of the colours.
  double blo = INFINITY, bhi = -INFINITY;
  for (const Band& b : bands)
    if (!std::isnan(b.low)) blo = std::min(blo, b.low * m.scale), bhi = std::max(bhi, b.high * m.scale);
  constexpr double BH = 240, BT = 24;
  const Frame f{W, L, R, BT, BH - B, t1, value_axis(m, blo, bhi)};
  auto y = [&](double v) { return f.y(v); };
  s += fmt::format("<svg id=\"{}\" class=\"plot band\" data-metric=\"{}\" data-lowest=\"{}\" data-highest=\"{}\" "
                   "xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} {}\" width=\"{}\" height=\"{}\" role=\"img\" "
                   "aria-label=\"{}: lowest, median and highest CPU over time\">\n",
                   m.id, m.key, blo / m.scale, bhi / m.scale, W, BH, W, BH, m.title);
  s += frame_svg(f, events);
  // Each run of columns with values is one polygon (highest forwards, lowest back) and one median line.
  std::string upper, lower, median;
  // Writes the open stretch of columns and starts a new one. Columns without values call it, so
  // the band breaks there; after an empty stretch it writes nothing.
  auto flush = [&] {
    if (!upper.empty())
      s += fmt::format("<polygon class=\"band-range\" points=\"{}{}\"/>\n<polyline class=\"band-median\" "
                       "points=\"{}\"/>\n",
                       upper, lower, median);
    upper.clear(), lower.clear(), median.clear();
  };
  for (const Band& b : bands) {
    if (std::isnan(b.low)) {
      flush();
      continue;
    }
    const double xm = x((b.t0 + b.t1) / 2);
    upper += fmt::format("{:.1f},{:.1f} ", xm, y(b.high * m.scale));
    // Each point is put in front, so lower runs from right to left. For columns at x = 10 and x =
    // 20 the polygon goes 10, 20 along the top and 20, 10 back along the bottom; in forward order
    // its sides would cross.
    lower = fmt::format("{:.1f},{:.1f} ", xm, y(b.low * m.scale)) + lower;
    median += fmt::format("{}{:.1f},{:.1f}", median.empty() ? "" : " ", xm, y(b.median * m.scale));
  }
  flush();
  for (unsigned cpu : outliers) {
    const auto c = curves.find(cpu);
    if (c == curves.end()) continue;
    std::string pts;
    // Gap points are skipped and not split on, so unlike in chart() an outlier's curve is one
    // polyline joined across its gaps.
    for (const auto& [t, v] : c->second.points())
      if (!std::isnan(v)) pts += fmt::format("{}{:.1f},{:.1f}", pts.empty() ? "" : " ", x(t), y(v * m.scale));
    if (pts.empty()) continue;
    // Reads the height of the last point back from the text after the final comma, to set the
    // label level with the curve's end. It relies on pts holding at least one point, which the
    // check above ensures.
    const double last_y = std::stod(pts.substr(pts.rfind(',') + 1));
    s += fmt::format("<polyline class=\"curve outlier\" data-cpu=\"{0}\" stroke=\"{1}\" points=\"{2}\"><title>CPU {0}"
                     "</title></polyline><text class=\"outlier\" data-cpu=\"{0}\" x=\"{3:.1f}\" y=\"{4:.1f}\" "
                     "fill=\"{1}\">CPU {0}</text>\n",
                     cpu, color(cpu), pts, W - R + 4, last_y + 4);
  }
  s += fmt::format("</svg>\n<p class=\"basis\">{} CPUs. Band: the lowest and highest value any CPU read and the "
                   "median CPU's mean, per column; {}.</p>\n</section>\n",
                   rows.size(),
                   outliers.empty() ? "no CPU stands apart"
                                    : fmt::format("drawn over it, the CPU{} farthest from the others",
                                                  outliers.size() == 1 ? "" : "s"));
  return s;
}

// Worst first: what a core's cell shows when its CPUs differ.
const char* const kVerdicts[] = {"wrong answer", "suspect", "passed", "not screened"};
// A lower rank is worse. A verdict that is not in the table ranks with "not screened", so it
// cannot displace a known one as a core's worst.
int rank(const std::string& v) {
  for (int i = 0; i < 4; ++i)
    if (v == kVerdicts[i]) return i;
  return 3;
}
// "wrong answer" becomes "wrong-answer", the class kStyle colours; with the space left in, HTML
// would read two classes.
std::string css_class(const std::string& v) {
  std::string c = v;
  std::replace(c.begin(), c.end(), ' ', '-');
  return c;
}

struct CpuPlace {
  unsigned cpu;
  // -1 stands for unknown in both.
  int package, core;
};

// Each CPU's verdict: from the report's cores (screen) or its threads and
// failures (run, verify); without a report, from the series' last line.
std::map<unsigned, std::string> verdicts(const json& report, const json& last_line, std::string& basis) {
  // The sources are tried in order and the first whose array is present decides alone, even if
  // that array is empty; they are not mixed. `basis` is set along with the choice, so the page can
  // say where its verdicts come from.
  std::map<unsigned, std::string> out;
  if (report.is_object() && report.contains("cores") && report["cores"].is_array()) {
    basis = "the report's verdict per core";
    for (const json& c : report["cores"])
      if (c.contains("cpus") && c["cpus"].is_array())
        for (const json& cpu : c["cpus"])
          if (cpu.is_number_unsigned()) out[cpu.get<unsigned>()] = c.value("verdict", "not screened");
    return out;
  }
  if (report.is_object() && report.contains("threads") && report["threads"].is_array()) {
    basis = "the report's checks per CPU";
    // Gathered before the threads are judged, because a failure recorded against a CPU makes it
    // wrong even if its thread counted no failed check.
    std::set<unsigned> wrong;
    if (report.contains("failures") && report["failures"].is_array())
      for (const json& f : report["failures"])
        if (f.contains("cpu") && f["cpu"].is_number_unsigned()) wrong.insert(f["cpu"].get<unsigned>());
    for (const json& t : report["threads"]) {
      if (!t.contains("cpu") || !t["cpu"].is_number_unsigned()) continue;
      const unsigned cpu = t["cpu"].get<unsigned>();
      const uint64_t failed = t.value("checks_failed", uint64_t{0}), passed = t.value("checks_passed", uint64_t{0});
      out[cpu] = wrong.count(cpu) || failed ? "wrong answer" : passed ? "passed" : "not screened";
    }
    return out;
  }
  basis = "the series alone (no report): passes and wrong answers up to its last line";
  // A series without samples leaves last_line null; contains() is then false and the map stays
  // empty.
  if (last_line.contains("cpus") && last_line["cpus"].is_array())
    for (const json& c : last_line["cpus"]) {
      if (!c.contains("cpu") || !c["cpu"].is_number_unsigned()) continue;
      const uint64_t wrong = c.value("wrong", uint64_t{0}), passes = c.value("passes", uint64_t{0});
      out[c["cpu"].get<unsigned>()] = wrong ? "wrong answer" : passes ? "passed" : "not screened";
    }
  return out;
}

// Hardware errors the report attributes to a CPU: "1 mce, 2 dfr".
std::map<unsigned, std::string> hardware_errors(const json& report) {
  std::map<unsigned, std::string> out;
  if (!report.is_object() || !report.contains("hardware_errors") || !report["hardware_errors"].is_array()) return out;
  for (const json& e : report["hardware_errors"])
    if (e.is_object() && e.contains("cpu") && e["cpu"].is_number_unsigned()) {
      // The reference creates an empty string at a CPU's first entry, so the comma is written from
      // its second entry on.
      std::string& s = out[e["cpu"].get<unsigned>()];
      s += fmt::format("{}{} {}", s.empty() ? "" : ", ", e.value("count", uint64_t{0}), e.value("kind", "error"));
    }
  return out;
}

// Machine checks raised on every CPU at once: no CPU's, so not in the grid.
// The report's count when there is one (the whole run), else the series'.
std::string machine_events(const json& report, uint64_t series_mce) {
  uint64_t n = series_mce;
  if (report.is_object() && report.contains("hardware_errors") && report["hardware_errors"].is_array()) {
    // A report with an error list replaces the series' count even when none of its entries is a
    // broadcast; adding the two would count the same exceptions twice.
    n = 0;
    for (const json& e : report["hardware_errors"])
      if (e.is_object() && e.contains("broadcast") && e["broadcast"] == true && e.contains("count") &&
          e["count"].is_number_integer() && e["count"] >= 0) {
        const uint64_t c = e["count"].get<uint64_t>();
        // Stops at the maximum instead of wrapping: with n at UINT64_MAX - 1, adding 5 would
        // otherwise come out as 3. The test for >= 0 above matters too, as a negative count
        // converted to unsigned would be huge.
        n = c > UINT64_MAX - n ? UINT64_MAX : n + c;
      }
  }
  if (n == 0) return "";
  return fmt::format("<p id=\"machine-events\" class=\"hardware-error\" data-mce=\"{}\">Machine event: {} "
                     "machine-check exception{} (MCE) raised on every CPU at once, CPU unknown</p>\n",
                     n, n, n == 1 ? "" : "s");
}

std::string verdict_grid(const json& machine, const std::map<unsigned, std::string>& v, const std::string& basis,
                         const std::map<unsigned, std::string>& errors) {
  std::vector<CpuPlace> places;
  if (machine.contains("cpus") && machine["cpus"].is_array())
    for (const json& c : machine["cpus"])
      if (c.contains("cpu") && c["cpu"].is_number_unsigned())
        places.push_back({c["cpu"].get<unsigned>(), c.value("package", -1), c.value("core", -1)});
  for (const auto& entry : v) { // a CPU the machine's list lacks still shows
    const unsigned cpu = entry.first;
    if (std::none_of(places.begin(), places.end(), [&](const CpuPlace& p) { return p.cpu == cpu; }))
      places.push_back({cpu, -1, -1});
  }
  // Cores in package order, each with its CPUs; a CPU without a core id is its own cell.
  std::map<std::pair<int, long>, std::vector<unsigned>> cores;
  // A CPU without a core id gets a negative key of its own, CPU 0 the key -1 and CPU 7 the key -8.
  // Such keys can't meet a real core id or each other, so unplaced CPUs are not lumped together as
  // one core.
  for (const CpuPlace& p : places) cores[{p.package, p.core >= 0 ? p.core : -1 - long(p.cpu)}].push_back(p.cpu);
  std::map<std::string, unsigned> counts;
  std::string cells;
  // Means that no package is open yet. -1 would not do, since it is the group of CPUs whose
  // package is unknown.
  int package = INT32_MIN;
  // The map is sorted by package first, so a package's cores come in one stretch and a change of
  // key.first is enough to close one div and open the next. The last one is closed after the loop.
  for (const auto& [key, cpus] : cores) {
    if (key.first != package) {
      if (package != INT32_MIN) cells += "</div>\n";
      package = key.first;
      cells += fmt::format("<div class=\"package\" data-package=\"{}\"><h3>package {}</h3>\n", package, package);
    }
    // Starts at the mildest verdict and gives way to any with a lower rank: "passed" with "wrong
    // answer" shows "wrong answer", while "passed" with "not screened" shows "passed".
    std::string worst = "not screened", chips;
    for (unsigned cpu : cpus) {
      const auto it = v.find(cpu);
      const std::string cv = it == v.end() ? "not screened" : it->second;
      if (rank(cv) < rank(worst)) worst = cv;
      const auto err = errors.find(cpu);
      const std::string hw = err == errors.end() ? "" : err->second;
      chips += fmt::format(
          "<span class=\"cpu {}{}\" data-cpu=\"{}\" data-verdict=\"{}\"{} title=\"CPU {}: {}{}\">{}{}</span>",
          css_class(cv), hw.empty() ? "" : " hardware-error", cpu, html_escape(cv),
          hw.empty() ? "" : fmt::format(" data-hardware-errors=\"{}\"", html_escape(hw)), cpu, html_escape(cv),
          hw.empty() ? "" : "; hardware errors: " + html_escape(hw), cpu, hw.empty() ? "" : " !");
    }
    // Counts cells and not CPUs, so a core with two threads adds one to the legend.
    ++counts[worst];
    const std::string name = key.second >= 0 ? fmt::format("core {}", key.second) : "CPU";
    cells += fmt::format("<div class=\"core {}\" data-package=\"{}\" data-core=\"{}\" data-verdict=\"{}\">"
                         "<b>{}</b> <i>{}</i><br>{}</div>\n",
                         css_class(worst), key.first, key.second, html_escape(worst), name, html_escape(worst), chips);
  }
  if (package != INT32_MIN) cells += "</div>\n";
  std::string legend;
  for (const char* k : kVerdicts)
    legend += fmt::format("<span class=\"key {}\">{}: {}</span> ", css_class(k), k, counts[k]);
  if (!errors.empty()) legend += "<span class=\"key hardware-error\">! hardware errors on the CPU</span>";
  return fmt::format("<section id=\"verdicts\"><h2>Verdict per core</h2><p class=\"basis\">From {}. {}</p>\n{}"
                     "</section>\n",
                     html_escape(basis), legend, cells);
}

// Follows the keys down and gives "" if one is missing, a level is not an object or the value is
// null. Strings come back bare, other values as JSON text, so 25 gives "25". The result is not
// escaped for HTML.
std::string text_of(const json& j, std::initializer_list<const char*> path) {
  const json* p = &j;
  for (const char* k : path) {
    // Has to come before the lookup: operator[] on a const json has no defined result for a
    // missing key.
    if (!p->is_object() || !p->contains(k)) return "";
    p = &(*p)[k];
  }
  if (p->is_string()) return p->get<std::string>();
  if (p->is_null()) return "";
  return p->dump();
}

// Two empty fields joined by a space, as for the board, trim down to nothing and so read
// "(unknown)".
std::string or_unknown(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s.empty() ? "(unknown)" : s;
}

std::string identity(const json& header, const json& report) {
  const json& machine = report.is_object() && report.contains("machine") ? report["machine"] : header["machine"];
  std::vector<std::pair<const char*, std::string>> rows = {
      {"host", report.is_object() ? text_of(report, {"host", "hostname"}) : text_of(header, {"host"})},
      {"processor", text_of(machine, {"processor"})},
      {"CPU", fmt::format("{} family {} model {} stepping {}, microcode {}", text_of(machine, {"cpu", "vendor"}),
                          text_of(machine, {"cpu", "family"}), text_of(machine, {"cpu", "model"}),
                          text_of(machine, {"cpu", "stepping"}), text_of(machine, {"cpu", "microcode"}))},
      {"board",
       or_unknown(fmt::format("{} {}", text_of(machine, {"dmi", "vendor"}), text_of(machine, {"dmi", "product"})))},
      {"serial", or_unknown(text_of(machine, {"dmi", "serial"}))},
      {"topology", fmt::format("logical CPUs {}, cores {}, packages {}", text_of(machine, {"logical_cpus"}),
                               text_of(machine, {"cores"}), text_of(machine, {"packages"}))},
      {"command", text_of(header, {"command"})},
      {"started", text_of(header, {"started_at"})},
      {"clock source", or_unknown(text_of(header, {"clock_source"}))},
  };
  if (report.is_object()) {
    rows.push_back({"kernel", text_of(report, {"host", "kernel"})});
    rows.push_back({"OS", text_of(report, {"host", "os"})});
    rows.push_back({"ended", text_of(report, {"ended_at"})});
    rows.push_back({"kxstress", text_of(report, {"tool_version"}) + " " + text_of(report, {"build_id"})});
  }
  std::string s = "<section><h2>Machine</h2><table id=\"identity\">\n";
  // The values are plain text until here; this loop escapes them, so a row added above should not
  // be escaped beforehand.
  for (const auto& [k, v] : rows)
    s += fmt::format("<tr><th>{}</th><td data-field=\"{}\">{}</td></tr>\n", k, k, html_escape(v));
  return s + "</table></section>\n";
}

// The class names must match kEventKinds and what css_class() makes of the verdicts.
// "wrong-answer" is both: a background for a verdict's cell, and a stroke for an event's mark
// inside an svg. The text is passed to fmt as an argument and not as the format, so its braces
// need no doubling.
constexpr const char* kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:24px;color:#222;background:#fff;max-width:1000px}
h1{font-size:22px;margin:0 0 4px} h2{font-size:17px;margin:24px 0 6px} h3{font-size:13px;margin:8px 0 4px}
.verdict{font-size:16px;font-weight:bold;padding:6px 10px;display:inline-block;border-radius:4px}
.verdict.passed{background:#d8f0d8} .verdict.failed{background:#f6d0d0}
table#identity th{text-align:left;padding-right:16px;font-weight:600;vertical-align:top}
svg.plot{border:1px solid #ccc;background:#fcfcfc;max-width:100%;height:auto}
svg .grid{stroke:#e3e3e3} svg .axis{stroke:#555} svg .tick{font-size:11px;fill:#555}
svg .curve{fill:none;stroke-width:1.4} svg .empty{font-size:14px;fill:#888}
.package{display:flex;flex-wrap:wrap;gap:6px;align-items:flex-start;margin-bottom:8px}
.package h3{width:100%}
.core{border:1px solid #999;border-radius:4px;padding:4px 6px;min-width:88px;font-size:12px}
.core i{font-style:normal;font-size:11px}
.cpu{display:inline-block;margin:2px 2px 0 0;padding:0 4px;border-radius:3px;border:1px solid #0002;font-size:11px}
.passed{background:#cdebcd} .wrong-answer{background:#f3b0b0} .suspect{background:#f6d68c}
.not-screened{background:#e6e6e6;color:#666}
.key{padding:1px 6px;border-radius:3px;margin-right:4px;font-size:12px}
.basis{color:#555;font-size:12px}
.legend{font-size:12px;margin:4px 0 0} .swatch{margin-right:10px;white-space:nowrap}
.swatch i{display:inline-block;width:14px;height:3px;margin-right:4px;vertical-align:middle}
.cpu.hardware-error{outline:2px solid #c00;font-weight:bold} .key.hardware-error{color:#c00}
p.hardware-error{color:#c00;font-weight:bold}
.blinded{background:#fff0c0;border:2px solid #b80;padding:6px 10px;font-weight:bold}
svg .event{stroke-width:1.2;stroke-dasharray:3 2} svg .wrong-answer{stroke:#c00} svg .crash{stroke:#700}
svg .hang{stroke:#a0a} svg .throttle{stroke:#e80} svg .machine-check{stroke:#06c}
.key.event.wrong-answer{color:#c00} .key.event.crash{color:#700} .key.event.hang{color:#a0a}
.key.event.throttle{color:#e80} .key.event.machine-check{color:#06c}
svg .band-range{fill:#9ab;fill-opacity:.45;stroke:none} svg .band-median{fill:none;stroke:#234;stroke-width:1.4}
svg .outlier{font-size:11px;font-weight:bold} svg .cell{shape-rendering:crispEdges}
)";

} // namespace

// Goes over the input once, so the & of an entity it has just written is not escaped again. Both
// kinds of quote are replaced as well, which lets the result stand inside attribute values.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  return out;
}

// Serves a series held in memory through the streaming overload. `rest` is a view into in.series,
// from which each call takes one line: "a\nb" yields "a", then "b" with last set, then false. A
// final newline adds no empty line at the end.
std::string plot_page(const PlotInput& in, std::string& error) {
  std::string_view rest = in.series;
  return plot_page(
      [&](std::string& line, bool& last) {
        if (rest.empty()) return false;
        const size_t nl = rest.find('\n');
        last = nl == std::string_view::npos; // no newline: the last line, perhaps cut by a kill
        line.assign(rest.substr(0, last ? rest.size() : nl));
        rest.remove_prefix(last ? rest.size() : nl + 1);
        return true;
      },
      in.report, error);
}

// On failure returns an empty string with `error` set; on success `error` is left as it was. Lines
// are read once and in order, and of the parsed samples just the latest is kept.
std::string plot_page(const NextLine& next, const json& report, std::string& error) {
  json header;
  json last;
  std::map<unsigned, Curve> curves[std::size(kMetrics)];
  // Filled along with the curves because the choice between lines and heat map needs the number of
  // CPUs seen, which is known only once the series has been read.
  std::vector<TimeGrid> grids(std::size(kMetrics), TimeGrid(kHeatColumns));
  std::vector<Event> events;
  std::map<std::string, size_t> kept; // events per kind
  auto event = [&](double t, const char* kind, long cpu) {
    // Counts every event but stores the first kEventsKept of a kind, so the summary on the page
    // still gives the full number. The limit is per kind so that a flood of throttling can't crowd
    // out a single crash.
    if (kept[kind]++ < kEventsKept) events.push_back({t, kind, cpu});
  };
  // With a report, its failures say what each wrong answer was (a crash, a
  // hang); without one, the series' own counts of wrong passes.
  const bool failures_from_report = report.is_object() && report.contains("failures") && report["failures"].is_array();
  std::map<unsigned, uint64_t> wrong_so_far;
  double t_end = 0;
  size_t line_no = 0, samples = 0;
  uint64_t machine_mce = 0; // broadcast machine checks the series counted
  std::string line;
  bool cut = false;
  while (next(line, cut)) {
    // Blank lines count too, so the number in an error message matches the line in the file.
    ++line_no;
    if (line.empty()) continue;
    json j;
    // The nesting check stands first so that a line nested too deeply is not handed to the parser.
    // With exceptions switched off, parse() reports bad text as a discarded value.
    if (json_nesting(line) > 16 || (j = json::parse(line, nullptr, false)).is_discarded() || !j.is_object()) {
      bool at_end = cut;
      std::string more;
      // Looks ahead to see whether anything follows: the end, or one empty line and then the end,
      // makes the bad line the last one. A bad line with a sample after it is an error. line_no is
      // not advanced here, so it still names the bad line.
      if (!at_end) at_end = !next(more, cut) || (more.empty() && !next(more, cut));
      if (at_end) break; // a line cut short at the end: everything before it stands
      error = fmt::format("line {} of the series is not a JSON object", line_no);
      return {};
    }
    if (header.is_null()) {
      if (j.value("schema", "") != kSeriesSchema) {
        error = fmt::format("not a kxstress series: its first line has no \"schema\": \"{}\"", kSeriesSchema);
        return {};
      }
      header = std::move(j);
      continue;
    }
    if (!j.contains("t") || !j["t"].is_number() || !j.contains("cpus") || !j["cpus"].is_array()) {
      error = fmt::format("line {} of the series is not a sample (no \"t\" and \"cpus\")", line_no);
      return {};
    }
    const double t = j["t"].get<double>();
    t_end = std::max(t_end, t);
    ++samples;
    // Each grid must open its sample before the add() calls below, and does so even when this line
    // has no value for its metric, so all grids see the same times.
    for (TimeGrid& g : grids) g.sample(t);
    if (const auto ev = j.find("machine_events"); ev != j.end() && ev->is_object()) {
      const auto mce = ev->find("mce");
      if (mce != ev->end() && mce->is_number_integer() && *mce >= 0) {
        const uint64_t n = mce->get<uint64_t>();
        // Saturates like the sum in machine_events().
        machine_mce = n > UINT64_MAX - machine_mce ? UINT64_MAX : machine_mce + n;
        if (n) event(t, "machine-check", -1);
      }
    }
    auto count = [](const json& c, const char* key) {
      const auto it = c.find(key);
      return it != c.end() && it->is_number_unsigned() ? it->get<uint64_t>() : uint64_t{0};
    };
    for (const json& c : j["cpus"]) {
      // An entry without a usable CPU number is passed over; the rest of the sample still counts.
      if (!c.is_object() || !c.contains("cpu") || !c["cpu"].is_number_unsigned()) continue;
      const unsigned cpu = c["cpu"].get<unsigned>();
      for (size_t k = 0; k < std::size(kMetrics); ++k) {
        const auto it = c.find(kMetrics[k].key);
        const double v = it != c.end() && it->is_number() ? it->get<double>() : NAN;
        // For a metric with connect_gaps a missing reading is left out, so the line runs on to the
        // next value; for the others the NaN is pushed and breaks the line. The grid gets the NaN
        // either way.
        if (!std::isnan(v) || !kMetrics[k].connect_gaps) curves[k][cpu].push(t, v);
        grids[k].add(cpu, v);
      }
      // These counts are taken as belonging to this sample, so non-zero means an event now.
      // "wrong" below is a running total, so only a rise is an event: 0, 1, 1, 3 marks the second
      // and the fourth sample.
      if (count(c, "mce") || count(c, "dfr")) event(t, "machine-check", long(cpu));
      if (count(c, "throttle")) event(t, "throttle", long(cpu));
      const uint64_t wrong = count(c, "wrong");
      if (!failures_from_report && wrong > wrong_so_far[cpu]) event(t, "wrong-answer", long(cpu));
      // Keeps the highest total seen, so a count that drops and climbs back is not marked again.
      wrong_so_far[cpu] = std::max(wrong_so_far[cpu], wrong);
    }
    // The loop is done with j, so it can be moved; verdicts() falls back on this sample when the
    // report has no verdicts.
    last = std::move(j);
  }
  if (header.is_null()) {
    error = "the series is empty";
    return {};
  }
  // Stops a report from being shown with another machine's series. Two missing names compare equal
  // and pass.
  if (report.is_object()) {
    const std::string a = text_of(header, {"host"}), b = text_of(report, {"host", "hostname"});
    if (a != b) {
      error = fmt::format("the report is of host '{}', the series of host '{}'", b, a);
      return {};
    }
  }
  if (failures_from_report)
    for (const json& f : report["failures"]) {
      // Without a time there is no place for a mark on the axis. Such a failure still reaches
      // verdicts(), which does not need one.
      if (!f.is_object() || !f.contains("seconds") || !f["seconds"].is_number()) continue;
      const std::string finding = f.value("finding", "WRONG ANSWER");
      const char* kind = finding == "CRASH" ? "crash" : finding == "HANG" ? "hang" : "wrong-answer";
      event(f["seconds"].get<double>(), kind,
            f.contains("cpu") && f["cpu"].is_number_unsigned() ? long(f["cpu"].get<unsigned>()) : -1);
    }
  // Reading is over, so the last buckets can be closed; the charts below read points(), which is
  // empty before this.
  for (auto& per_metric : curves)
    for (auto& [cpu, c] : per_metric) c.finish();

  const std::string host = text_of(header, {"host"});
  const std::string command = text_of(header, {"command"});
  // The policy lets a browser load nothing from elsewhere and run no script, so whatever the page
  // shows has to be inline. Inline styles are allowed because the style block and the colour
  // swatches need them.
  std::string page = fmt::format("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                                 "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                                 "style-src 'unsafe-inline'\">\n"
                                 "<title>kxstress {} on {}</title><style>{}</style></head><body>\n",
                                 html_escape(command), html_escape(host), kStyle);
  page += fmt::format("<h1>kxstress {} on {}</h1>\n", html_escape(command), html_escape(host));
  // Telemetry read from a recorded tree is not this machine's: said first.
  std::string blinded = text_of(header, {"sysfs_root"});
  if (report.is_object() && blinded.empty()) blinded = text_of(report, {"sysfs_root"});
  if (!blinded.empty())
    page += fmt::format("<p id=\"blinded\" class=\"blinded\">BLINDED: the telemetry was read from {} "
                        "(KXSTRESS_SYSFS_ROOT), not from this machine; its temperatures, clocks and machine checks "
                        "are not this machine's.</p>\n",
                        html_escape(blinded));
  if (report.is_object()) {
    const bool passed = report.value("passed", false);
    page += fmt::format("<p><span id=\"verdict\" class=\"verdict {}\">{}</span> exit code {}</p>\n",
                        passed ? "passed" : "failed", html_escape(text_of(report, {"verdict"})),
                        html_escape(text_of(report, {"exit_code"})));
  }
  const size_t ncpus = header.contains("cpus") && header["cpus"].is_array() ? header["cpus"].size() : 0;
  page += fmt::format("<p id=\"span\">{} samples over {}, {} CPUs</p>\n", samples, time_label(t_end), ncpus);
  if (!events.empty()) {
    std::string list;
    for (const char* k : kEventKinds)
      if (kept[k]) {
        std::string word = k;
        std::replace(word.begin(), word.end(), '-', ' ');
        list += fmt::format("{}<span class=\"key event {}\" data-kind=\"{}\" data-count=\"{}\">{}: {}</span>",
                            list.empty() ? "" : " ", k, k, kept[k], word, kept[k]);
      }
    page += fmt::format("<p id=\"events\" class=\"basis\">Marked on the time axes: {}</p>\n", list);
  }
  // The largest stride of any curve is reported. Strides can differ, since a CPU with fewer pushed
  // samples has had fewer merges.
  uint64_t stride = 1;
  for (const auto& per_metric : curves)
    for (const auto& [cpu, c] : per_metric) stride = std::max(stride, c.stride());
  if (stride > 1)
    page += fmt::format("<p id=\"thinned\" class=\"basis\" data-stride=\"{}\">Thinned to draw: each curve shows "
                        "the lowest and the highest value of every {} samples (at most {} points per CPU), so no "
                        "spike is hidden.</p>\n",
                        stride, stride, 2 * kPlotBuckets);
  page += identity(header, report);
  size_t drawn_cpus = 0;
  for (const auto& per_metric : curves) drawn_cpus = std::max(drawn_cpus, per_metric.size());
  // Takes the larger of the CPUs the header lists and those actually seen: a header without a list
  // gives 0, and then the curves decide. One choice holds for all metrics, so the page does not
  // mix the two forms.
  const bool heat = std::max(ncpus, drawn_cpus) > kHeatMapCpus;
  for (size_t k = 0; k < std::size(kMetrics); ++k)
    page += heat ? heat_chart(kMetrics[k], grids[k], curves[k], t_end, events)
                 : chart(kMetrics[k], curves[k], t_end, events);
  std::string basis;
  const auto v = verdicts(report, last, basis);
  const json& machine = report.is_object() && report.contains("machine") ? report["machine"] : header["machine"];
  // Without a machine object an empty one is passed; the grid then consists of the CPUs that have
  // a verdict, each in a cell of its own.
  page += verdict_grid(machine.is_object() ? machine : json::object(), v, basis, hardware_errors(report));
  page += machine_events(report, machine_mce);
  page += "</body></html>\n";
  return page;
}

} // namespace kxstress
