#include "telemetry/telemetry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>

#include "telemetry/sources.h"

namespace kxstress::telemetry {
namespace {

const CpuMap<uint64_t>& line(const Reading& r, const char* name) { return r.irq_line(name); }

// A counter that went backwards (driver reloaded, counter reset) adds nothing.
uint64_t up(uint64_t before, uint64_t after) { return after > before ? after - before : 0; }

} // namespace

double median(std::vector<float> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? double(v[n / 2]) : (double(v[n / 2 - 1]) + double(v[n / 2])) / 2;
}

Telemetry::Telemetry(const Root& root, const std::vector<unsigned>& fallback_cpus) : root_(root) {
  cpus_ = read_topology(root_);
  if (cpus_.empty())
    for (unsigned c : fallback_cpus) cpus_.push_back(CpuPlace{c, -1, -1, true});
  // In CPU order, as the readers' values are.
  std::sort(cpus_.begin(), cpus_.end(), [](const CpuPlace& a, const CpuPlace& b) { return a.cpu < b.cpu; });
  readers_ = open_sources(root_, cpus_);
  for (const auto& r : readers_) sources_.push_back(r->status());
  per_cpu_.resize(cpus_.size());
  std::set<std::pair<int, int>> cores;
  std::set<int> packages;
  for (const CpuPlace& p : cpus_) {
    if (cores.insert({p.package, p.core}).second) core_leaders_.push_back(p.cpu);
    if (packages.insert(p.package).second) package_leaders_.push_back(p.cpu);
  }
  for (const SourceStatus& s : sources_)
    if (s.name == "clock" && s.available) clock_source_ = s.method == "CallNtPowerInformation" ? "windows" : s.method;
  collect_warnings();
}

Telemetry::~Telemetry() = default;

void Telemetry::collect_warnings() {
  for (const auto& r : readers_)
    for (const std::string& w : r->warnings())
      if (std::find(warnings_.begin(), warnings_.end(), w) == warnings_.end()) warnings_.push_back(w);
}

bool Telemetry::has(const std::string& source) const {
  for (const SourceStatus& s : sources_)
    if (s.name == source) return s.available;
  return false;
}

std::vector<uint64_t> Telemetry::growth(const Reading& before, const Reading& after, const char* name) const {
  std::vector<uint64_t> d(cpus_.size(), 0);
  const auto& b = line(before, name);
  const auto& a = line(after, name);
  auto bi = b.begin();
  auto ai = a.begin();
  for (size_t i = 0; i < cpus_.size(); ++i) {
    const unsigned cpu = cpus_[i].cpu;
    while (bi != b.end() && bi->first < cpu) ++bi;
    while (ai != a.end() && ai->first < cpu) ++ai;
    if (bi != b.end() && ai != a.end() && bi->first == cpu && ai->first == cpu) d[i] = up(bi->second, ai->second);
  }
  return d;
}

// Siblings share their core's counter and a package's CPUs its package counter: count each once.
uint64_t Telemetry::throttle_delta(const Reading& before, const Reading& after) const {
  uint64_t n = 0;
  for (unsigned cpu : core_leaders_) n += delta(before.core_throttle, after.core_throttle, cpu);
  for (unsigned cpu : package_leaders_) n += delta(before.package_throttle, after.package_throttle, cpu);
  return n;
}

void Telemetry::sample(double seconds, bool final) {
  Reading r;
  r.final = final;
  for (const auto& reader : readers_)
    if (reader->status().available) reader->read(r, seconds);
  collect_warnings();
  if (!baseline_) {
    baseline_ = r;
    last_ = std::move(r);
    return;
  }
  Sample s;
  s.seconds = seconds;
  s.temp_c.reserve(cpus_.size());
  s.clock_mhz.reserve(cpus_.size());
  // Machine checks since the previous reading. Intel raises one #MC on every
  // CPU at once (broadcast): the same count on each online CPU is one event
  // whose CPU is unknown, not one error per CPU.
  const bool same_irq = r.irq == last_.irq; // not read again this sample
  const std::vector<uint64_t> mce = same_irq ? std::vector<uint64_t>(cpus_.size()) : growth(last_, r, "MCE");
  const std::vector<uint64_t> dfr = same_irq ? std::vector<uint64_t>(cpus_.size()) : growth(last_, r, "DFR");
  const auto& mce_after = line(r, "MCE");
  uint64_t everywhere = UINT64_MAX;
  unsigned columns = 0;
  for (size_t i = 0; i < cpus_.size(); ++i)
    if (cpus_[i].online && mce_after.count(cpus_[i].cpu)) {
      everywhere = std::min(everywhere, mce[i]);
      ++columns;
    }
  if (columns < 2) everywhere = 0;
  broadcast_mce_ += everywhere;
  s.mce = s.broadcast_mce = everywhere;
  auto t = r.temp_c.begin();
  auto c = r.clock_mhz.begin();
  for (size_t i = 0; i < cpus_.size(); ++i) {
    const unsigned cpu = cpus_[i].cpu;
    PerCpu& k = per_cpu_[i];
    // Both maps are sorted by CPU, as cpus_ is: one walk finds every value.
    while (t != r.temp_c.end() && t->first < cpu) ++t;
    while (c != r.clock_mhz.end() && c->first < cpu) ++c;
    const bool has_t = t != r.temp_c.end() && t->first == cpu, has_c = c != r.clock_mhz.end() && c->first == cpu;
    s.temp_c.push_back(has_t ? float(t->second) : NAN);
    s.clock_mhz.push_back(has_c ? float(c->second) : NAN);
    if (has_t && !(t->second <= k.max_temp)) k.max_temp = t->second;
    if (has_c) {
      const float mhz = float(c->second);
      k.clocks.push(mhz);
      if (!(mhz >= k.min_clock)) k.min_clock = mhz;
    }
    if (mce[i] > everywhere) {
      k.mce += mce[i] - everywhere;
      s.mce += mce[i] - everywhere;
    }
    s.dfr += dfr[i];
  }
  s.throttle = throttle_delta(last_, r);
  s.package_temp_c = r.package_temp_c;
  s.package_watts = r.package_watts;
  // Each reading's watts are over the interval since the previous one.
  for (const auto& [package, watts] : r.package_watts) {
    const double dt = s.seconds - last_seconds_;
    if (!(dt > 0) || !std::isfinite(watts)) continue;
    Energy& e = energy_[package];
    e.joules += watts * dt;
    e.seconds += dt;
    e.max_watts = std::max(e.max_watts, watts);
  }
  last_seconds_ = s.seconds;
  for (const SensorValue& v : r.sensors)
    if (!s.hottest || v.celsius > s.hottest->celsius) s.hottest = v;
  events_.throttle += s.throttle;
  events_.mce += s.mce;
  events_.dfr += s.dfr;
  last_clock_mhz_ = s.clock_mhz;
  last_ = std::move(r);
  if (observer_) observer_(*this, s); // last() is this sample's reading
  samples_.push(std::move(s));
}

std::vector<CpuTotals> Telemetry::totals() const {
  std::vector<CpuTotals> out;
  for (size_t i = 0; i < cpus_.size(); ++i) {
    const CpuPlace& p = cpus_[i];
    const PerCpu& k = per_cpu_[i];
    CpuTotals t;
    t.cpu = p.cpu;
    t.package = p.package;
    t.core = p.core;
    t.online = p.online;
    if (!std::isnan(k.max_temp)) t.max_temp_c = k.max_temp;
    if (!k.clocks.kept().empty()) {
      t.min_clock_mhz = k.min_clock;
      t.median_clock_mhz = median(k.clocks.kept());
    }
    t.mce = k.mce;
    if (baseline_) {
      const Reading& b = *baseline_;
      t.throttle_events =
          delta(b.core_throttle, last_.core_throttle, p.cpu) + delta(b.package_throttle, last_.package_throttle, p.cpu);
      t.dfr = delta(line(b, "DFR"), line(last_, "DFR"), p.cpu);
      t.thermal_interrupts = delta(line(b, "TRM"), line(last_, "TRM"), p.cpu);
      t.threshold_interrupts = delta(line(b, "THR"), line(last_, "THR"), p.cpu);
    }
    out.push_back(t);
  }
  return out;
}

std::vector<ThrottleGroup> Telemetry::throttling() const {
  std::vector<ThrottleGroup> out;
  if (!baseline_) return out;
  std::map<std::pair<int, int>, ThrottleGroup> cores;
  std::map<int, ThrottleGroup> packages;
  for (const CpuPlace& p : cpus_) {
    if (!p.online) continue;
    auto& c = cores[{p.package, p.core < 0 ? -1 - int(p.cpu) : p.core}];
    c.package_id = p.package;
    c.core = p.core;
    c.cpus.push_back(p.cpu);
    if (c.cpus.size() == 1) c.events = delta(baseline_->core_throttle, last_.core_throttle, p.cpu);
    auto& k = packages[p.package];
    k.package = true;
    k.package_id = p.package;
    k.cpus.push_back(p.cpu);
    if (k.cpus.size() == 1) k.events = delta(baseline_->package_throttle, last_.package_throttle, p.cpu);
  }
  for (auto& [id, g] : packages)
    if (g.events) out.push_back(g);
  for (auto& [id, g] : cores)
    if (g.events) out.push_back(g);
  return out;
}

std::vector<PackagePower> Telemetry::package_power() const {
  std::vector<PackagePower> out;
  for (const auto& [package, e] : energy_)
    if (e.seconds > 0) out.push_back({package, e.joules / e.seconds, e.max_watts, e.seconds});
  return out;
}

std::vector<HardwareError> Telemetry::hardware_errors() const {
  std::vector<HardwareError> out;
  if (!baseline_) return out;
  if (broadcast_mce_) out.push_back(HardwareError{"mce", std::nullopt, true, "", "", "", broadcast_mce_});
  for (const CpuTotals& t : totals()) {
    if (t.mce) out.push_back(HardwareError{"mce", t.cpu, false, "", "", "", t.mce});
    if (t.dfr) out.push_back(HardwareError{"dfr", t.cpu, false, "", "", "", t.dfr});
    if (t.threshold_interrupts) out.push_back(HardwareError{"thr", t.cpu, false, "", "", "", t.threshold_interrupts});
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
      if (ce) totals.push_back(HardwareError{"edac_ce", std::nullopt, false, now.controller, "", "", ce});
      if (ue) totals.push_back(HardwareError{"edac_ue", std::nullopt, false, now.controller, "", "", ue});
      continue;
    }
    attributed[now.controller].first += ce;
    attributed[now.controller].second += ue;
    if (ce) out.push_back(HardwareError{"edac_ce", std::nullopt, false, now.controller, now.dimm, now.label, ce});
    if (ue) out.push_back(HardwareError{"edac_ue", std::nullopt, false, now.controller, now.dimm, now.label, ue});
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

// By sensor: a package's or a die's sensor (Package id, Tctl, Tccd) names no CPU.
std::optional<Telemetry::Hottest> Telemetry::hottest_now() const {
  std::optional<Hottest> h;
  for (const SensorValue& v : last_.sensors)
    if (!h || v.celsius > h->celsius) h = Hottest{v.cpu, v.package, v.celsius, v.name};
  if (h) return h;
  for (const CpuPlace& p : cpus_)
    if (auto t = last_.temp_c.find(p.cpu); t != last_.temp_c.end() && (!h || t->second > h->celsius))
      h = Hottest{int(p.cpu), p.package, t->second, ""};
  return h;
}

Live Telemetry::live() const {
  Live l;
  l.samples = unsigned(samples_.seen());
  if (samples_.kept().empty()) return l;
  // The hottest core when the driver has core sensors (coretemp), else the
  // hottest sensor by name (k10temp's Tctl and Tccd stand for many CPUs).
  std::optional<Hottest> h;
  for (const SensorValue& v : last_.sensors)
    if (v.cpu >= 0 && (!h || v.celsius > h->celsius)) h = Hottest{v.cpu, v.package, v.celsius, v.name};
  if (!h) h = hottest_now();
  if (h) {
    l.hottest_c = h->celsius;
    if (h->cpu >= 0) l.hottest_cpu = unsigned(h->cpu);
    l.hottest_sensor = h->sensor;
    l.hottest_package = h->package;
  }
  std::vector<float> clocks;
  for (float c : last_clock_mhz_)
    if (!std::isnan(c)) clocks.push_back(c);
  if (!clocks.empty()) {
    l.min_clock_mhz = *std::min_element(clocks.begin(), clocks.end());
    l.median_clock_mhz = median(clocks);
  }
  for (size_t i = 0; i < cpus_.size() && i < last_clock_mhz_.size(); ++i)
    if (!std::isnan(last_clock_mhz_[i])) l.clock_mhz[cpus_[i].cpu] = last_clock_mhz_[i];
  // A core's sensor names the core's first CPU: every CPU of that core has its temperature.
  for (const SensorValue& v : last_.sensors) {
    if (v.cpu < 0) continue;
    const auto named =
        std::find_if(cpus_.begin(), cpus_.end(), [&](const CpuPlace& p) { return p.cpu == unsigned(v.cpu); });
    l.temp_c[unsigned(v.cpu)] = v.celsius;
    if (named == cpus_.end() || named->core < 0) continue;
    for (const CpuPlace& p : cpus_)
      if (p.package == named->package && p.core == named->core) l.temp_c[p.cpu] = v.celsius;
  }
  l.throttle = events_.throttle;
  l.mce = events_.mce;
  l.dfr = events_.dfr;
  return l;
}

} // namespace kxstress::telemetry
