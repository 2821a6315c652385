/*
 * Compares CPUs by their throughput on the same check and prints the result as a table or as
 * warnings. rates_by_check groups the threads' rates by check and sets the extremes of each group
 * against its median; print_rates_by_check lays that out. print_cpu_warnings does not use those
 * groups: it asks short_cpu_share and slow_ratio about each thread and folds the CPUs found into
 * one warning of each kind.
 */
#include "report/check_rates.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/units.h"
#include "report/json_report.h"

namespace kxstress {
namespace {

// Takes a copy because it sorts. `v` must not be empty. An even count averages the middle two: 1,
// 2, 4 and 10 give 3.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "2.75G" results or "12.3G" bytes a second, in six columns.
std::string rate_text(double r) {
  for (const auto& [scale, suffix] : {std::pair{1e9, "G"}, {1e6, "M"}, {1e3, "k"}})
    if (r >= scale) {
      const double v = r / scale;
      // The limits sit where rounding would add a digit: 9.996 with two decimals would become
      // 10.00, so from 9.995 on it gets one and prints as 10.0.
      return fmt::format("{:.{}f}{}", v, v < 9.995 ? 2 : v < 99.95 ? 1 : 0, suffix);
    }
  return fmt::format("{:.2f}", r);
}

std::string range_of(double lo, double hi) {
  return lo == hi ? fmt::format("{:.0f}%", 100 * lo) : fmt::format("{:.0f}-{:.0f}%", 100 * lo, 100 * hi);
}

// A warning wider than 80 columns (a long list of CPUs) goes on at its last
// ": ", indented: still one warning, and a terminal does not break it.
void say_wrapped(std::FILE* out, const std::string& text) {
  const size_t at = text.rfind(": ");
  if (text.size() <= 80 || at == std::string::npos) return (void)fmt::print(out, "{}\n", text);
  // The colon is printed again at the end of the first line, and the text goes on after the two
  // characters of ": ".
  fmt::print(out, "{}:\n  {}\n", text.substr(0, at), text.substr(at + 2));
}

} // namespace

std::vector<CheckRate> rates_by_check(const std::vector<ThreadResult>& threads) {
  // The map gives the name order of the result. Rates of 0 are left out, so a group is never empty
  // and its median is above zero when the ratios divide by it.
  std::map<std::string, std::vector<std::pair<unsigned, double>>> by;
  for (const ThreadResult& t : threads)
    for (const auto& [check, rate] : t.throughput.per_check)
      if (rate > 0) by[check].emplace_back(t.cpu, rate);
  std::vector<CheckRate> out;
  for (const auto& [check, list] : by) {
    std::vector<double> v;
    for (const auto& e : list) v.push_back(e.second);
    CheckRate r{check, list.size(), median_of(v)};
    // On equal rates minmax_element takes the first smallest and the last largest: CPUs 0, 1 and 2
    // at one rate give slowest 0 and fastest 2. A lone CPU is both, with ratio 1.
    const auto [lo, hi] =
        std::minmax_element(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    r.slowest = lo->first, r.slowest_ratio = lo->second / r.median;
    r.fastest = hi->first, r.fastest_ratio = hi->second / r.median;
    out.push_back(r);
  }
  return out;
}

void print_rates_by_check(std::FILE* out, const std::vector<CheckRate>& rates) {
  if (rates.empty()) return;
  fmt::print(out, "\nthroughput per check, each CPU against the median CPU on that check (results/s; memory: B/s)\n");
  fmt::print(out, "  {:<22} {:>4} {:>7}  {:>14}  {:>14}\n", "check", "CPUs", "median", "slowest (CPU)",
             "fastest (CPU)");
  for (const CheckRate& r : rates)
    fmt::print(out, "  {:<22} {:>4} {:>7}  {:>14}  {:>14}\n", r.check, r.cpus, rate_text(r.median),
               fmt::format("{:.2f} ({})", r.slowest_ratio, r.slowest),
               fmt::format("{:.2f} ({})", r.fastest_ratio, r.fastest));
}

void print_cpu_warnings(std::FILE* out, const std::vector<ThreadResult>& threads) {
  std::vector<unsigned> short_cpus, slow_cpus;
  // Each range starts inverted, so that the first CPU found sets both ends; this relies on the
  // values being fractions between 0 and 1.
  double share_lo = 1, share_hi = 0, slow_lo = 1, slow_hi = 0;
  for (const ThreadResult& t : threads) {
    if (const auto s = short_cpu_share(t)) {
      short_cpus.push_back(t.cpu);
      share_lo = std::min(share_lo, *s), share_hi = std::max(share_hi, *s);
    }
    if (const auto r = slow_ratio(t)) {
      slow_cpus.push_back(t.cpu);
      slow_lo = std::min(slow_lo, *r), slow_hi = std::max(slow_hi, *r);
    }
  }
  std::sort(short_cpus.begin(), short_cpus.end());
  std::sort(slow_cpus.begin(), slow_cpus.end());
  // One CPU as it always was said; several in one line, with the range.
  if (short_cpus.size() == 1)
    say_wrapped(out, fmt::format("warning: CPU {} got {:.0f}% of its time (under {:.0f}%): another process shares it",
                                 short_cpus[0], 100 * share_lo, 100 * kMinCpuShare));
  if (short_cpus.size() > 1)
    say_wrapped(out, fmt::format("warning: CPUs {} got {} of their time (under {:.0f}%): another process shares them",
                                 format_cpu_list(short_cpus), range_of(share_lo, share_hi), 100 * kMinCpuShare));
  // With a single CPU both ends of the range are its own ratio, so the lower one serves.
  if (slow_cpus.size() == 1)
    say_wrapped(out, fmt::format("warning: CPU {} ran its checks at {:.2f} of the median CPU's rate (under {:.2f})",
                                 slow_cpus[0], slow_lo, kSlowRatio));
  if (slow_cpus.size() > 1)
    say_wrapped(out,
                fmt::format("warning: CPUs {} slow: {} of the median CPU's rate on the same checks (under {:.0f}%)",
                            format_cpu_list(slow_cpus), range_of(slow_lo, slow_hi), 100 * kSlowRatio));
}

} // namespace kxstress
