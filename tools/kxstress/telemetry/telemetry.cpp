#include "telemetry/telemetry.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "telemetry/sources.h"

namespace kxstress::telemetry {
namespace {

const std::map<unsigned, uint64_t>& line(const Reading& r, const char* name) {
  static const std::map<unsigned, uint64_t> none;
  const auto it = r.irq.find(name);
  return it == r.irq.end() ? none : it->second;
}

// A counter that went backwards (driver reloaded, counter reset) adds nothing.
uint64_t up(uint64_t before, uint64_t after) { return after > before ? after - before : 0; }

} // namespace

uint64_t delta(const std::map<unsigned, uint64_t>& before, const std::map<unsigned, uint64_t>& after, unsigned cpu) {
  const auto b = before.find(cpu), a = after.find(cpu);
  return b == before.end() || a == after.end() ? 0 : up(b->second, a->second);
}

double median(std::vector<float> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? double(v[n / 2]) : (double(v[n / 2 - 1]) + double(v[n / 2])) / 2;
}

Telemetry::Telemetry(const Root& root, const std::vector<unsigned>& fallback_cpus) : root_(root) {
  cpus_ = read_topology(root_);
  if (cpus_.empty())
    for (unsigned c : fallback_cpus) cpus_.push_back(CpuPlace{c, -1, -1});
  readers_ = open_sources(root_, cpus_);
  for (const auto& r : readers_) sources_.push_back(r->status());
  if (has("aperf_mperf"))
    for (SourceStatus& s : sources_)
      if (s.name == "cpufreq" && s.available) s.reason += " (not used: APERF/MPERF is available)";
}

Telemetry::~Telemetry() = default;

bool Telemetry::has(const std::string& source) const {
  for (const SourceStatus& s : sources_)
    if (s.name == source) return s.available;
  return false;
}

uint64_t Telemetry::throttle_delta(const Reading& before, const Reading& after) const {
  // Siblings share their core's counter and a package's CPUs its package counter: count each once.
  std::set<std::pair<int, int>> cores;
  std::set<int> packages;
  uint64_t n = 0;
  for (const CpuPlace& p : cpus_) {
    if (cores.insert({p.package, p.core}).second) n += delta(before.core_throttle, after.core_throttle, p.cpu);
    if (packages.insert(p.package).second) n += delta(before.package_throttle, after.package_throttle, p.cpu);
  }
  return n;
}

void Telemetry::sample(double seconds) {
  Reading r;
  const bool aperf = has("aperf_mperf");
  for (const auto& reader : readers_)
    if (reader->status().available && !(aperf && reader->status().name == "cpufreq")) reader->read(r, seconds);
  if (!baseline_) {
    baseline_ = r;
    last_ = std::move(r);
    return;
  }
  Sample s;
  s.seconds = seconds;
  for (const CpuPlace& p : cpus_) {
    const auto t = r.temp_c.find(p.cpu);
    const auto c = r.clock_mhz.find(p.cpu);
    s.temp_c.push_back(t == r.temp_c.end() ? NAN : float(t->second));
    s.clock_mhz.push_back(c == r.clock_mhz.end() ? NAN : float(c->second));
    if (t != r.temp_c.end()) {
      auto& m = max_temp_.try_emplace(p.cpu, t->second).first->second;
      m = std::max(m, t->second);
    }
    if (c != r.clock_mhz.end()) clocks_[p.cpu].push_back(float(c->second));
    s.mce += delta(line(last_, "MCE"), line(r, "MCE"), p.cpu);
    s.dfr += delta(line(last_, "DFR"), line(r, "DFR"), p.cpu);
  }
  s.throttle = throttle_delta(last_, r);
  s.package_temp_c = r.package_temp_c;
  s.package_watts = r.package_watts;
  events_.throttle += s.throttle;
  events_.mce += s.mce;
  events_.dfr += s.dfr;
  samples_.push_back(std::move(s));
  last_ = std::move(r);
  if (observer_) observer_(*this, samples_.back());
}

std::vector<CpuTotals> Telemetry::totals() const {
  std::vector<CpuTotals> out;
  for (const CpuPlace& p : cpus_) {
    CpuTotals t;
    t.cpu = p.cpu;
    t.package = p.package;
    t.core = p.core;
    if (auto m = max_temp_.find(p.cpu); m != max_temp_.end()) t.max_temp_c = m->second;
    if (auto c = clocks_.find(p.cpu); c != clocks_.end() && !c->second.empty()) {
      t.min_clock_mhz = *std::min_element(c->second.begin(), c->second.end());
      t.median_clock_mhz = median(c->second);
    }
    if (baseline_) {
      const Reading& b = *baseline_;
      t.throttle_events =
          delta(b.core_throttle, last_.core_throttle, p.cpu) + delta(b.package_throttle, last_.package_throttle, p.cpu);
      t.mce = delta(line(b, "MCE"), line(last_, "MCE"), p.cpu);
      t.dfr = delta(line(b, "DFR"), line(last_, "DFR"), p.cpu);
      t.thermal_interrupts = delta(line(b, "TRM"), line(last_, "TRM"), p.cpu);
      t.threshold_interrupts = delta(line(b, "THR"), line(last_, "THR"), p.cpu);
    }
    out.push_back(t);
  }
  return out;
}

std::vector<HardwareError> Telemetry::hardware_errors() const {
  std::vector<HardwareError> out;
  if (!baseline_) return out;
  for (const CpuTotals& t : totals()) {
    if (t.mce) out.push_back(HardwareError{"mce", t.cpu, "", "", "", t.mce});
    if (t.dfr) out.push_back(HardwareError{"dfr", t.cpu, "", "", "", t.dfr});
  }
  // Per DIMM; what a controller counts beyond its DIMMs is reported without one.
  std::map<std::string, std::pair<uint64_t, uint64_t>> attributed;
  std::vector<HardwareError> totals;
  for (const EdacCounts& now : last_.edac) {
    const auto was = std::find_if(baseline_->edac.begin(), baseline_->edac.end(), [&](const EdacCounts& e) {
      return e.controller == now.controller && e.dimm == now.dimm;
    });
    if (was == baseline_->edac.end()) continue;
    const uint64_t ce = up(was->ce, now.ce), ue = up(was->ue, now.ue);
    if (now.dimm.empty()) {
      if (ce) totals.push_back(HardwareError{"edac_ce", std::nullopt, now.controller, "", "", ce});
      if (ue) totals.push_back(HardwareError{"edac_ue", std::nullopt, now.controller, "", "", ue});
      continue;
    }
    attributed[now.controller].first += ce;
    attributed[now.controller].second += ue;
    if (ce) out.push_back(HardwareError{"edac_ce", std::nullopt, now.controller, now.dimm, now.label, ce});
    if (ue) out.push_back(HardwareError{"edac_ue", std::nullopt, now.controller, now.dimm, now.label, ue});
  }
  for (HardwareError& e : totals) {
    const auto& [ce, ue] = attributed[e.controller];
    const uint64_t known = e.kind == "edac_ce" ? ce : ue;
    if (e.count > known) {
      e.count -= known;
      out.push_back(e);
    }
  }
  return out;
}

std::optional<Telemetry::Hottest> Telemetry::hottest_now() const {
  std::optional<Hottest> h;
  for (const CpuPlace& p : cpus_)
    if (auto t = last_.temp_c.find(p.cpu); t != last_.temp_c.end() && (!h || t->second > h->celsius))
      h = Hottest{int(p.cpu), p.package, t->second};
  for (const auto& [package, c] : last_.package_temp_c)
    if (!h || c > h->celsius) h = Hottest{-1, package, c};
  return h;
}

Live Telemetry::live() const {
  Live l;
  l.samples = unsigned(samples_.size());
  if (samples_.empty()) return l;
  for (const CpuPlace& p : cpus_)
    if (auto t = last_.temp_c.find(p.cpu); t != last_.temp_c.end() && (!l.hottest_c || t->second > *l.hottest_c)) {
      l.hottest_c = t->second;
      l.hottest_cpu = p.cpu;
    }
  if (!l.hottest_c)
    if (auto h = hottest_now()) l.hottest_c = h->celsius;
  std::vector<float> clocks;
  for (float c : samples_.back().clock_mhz)
    if (!std::isnan(c)) clocks.push_back(c);
  if (!clocks.empty()) {
    l.min_clock_mhz = *std::min_element(clocks.begin(), clocks.end());
    l.median_clock_mhz = median(clocks);
  }
  l.throttle = events_.throttle;
  l.mce = events_.mce;
  l.dfr = events_.dfr;
  return l;
}

} // namespace kxstress::telemetry
