/*
 * Turns successive readings of a machine's sensors and counters into per-CPU totals, a bounded
 * time series and a list of hardware errors. The constructor fixes the order of cpus_, and
 * per_cpu_ and the vectors of each sample are matched to it by index. sample() has the readers
 * fill one Reading, keeps the first as the baseline, and from then on adds the growth since last_
 * to running sums before last_ is replaced. The const methods condense those sums and last_ into
 * reports. Nothing here locks, so a report must not run while another thread is in sample().
 */
#include "telemetry/telemetry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <set>
#include <tuple>

#include "telemetry/sources.h"

namespace kxstress::telemetry {
namespace {

const CpuMap<uint64_t>& line(const Reading& r, const char* name) { return r.irq_line(name); }

} // namespace

// Takes a copy because it sorts. {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. For an empty list the index
// n / 2 - 1 would wrap around, so callers test for empty first.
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
  // A copy of each status as it stands after opening: has() and sources() answer from it, while
  // sample() asks the reader itself every time.
  for (const auto& r : readers_) sources_.push_back(r->status());
  per_cpu_.resize(cpus_.size());
  std::set<std::pair<int, int>> cores;
  std::set<int> packages;
  // insert().second is true just for the first CPU of a core or package. As cpus_ is sorted by
  // now, both leader lists come out ascending, which the binary search in throttle_delta() depends
  // on.
  for (const CpuPlace& p : cpus_) {
    if (cores.insert({p.package, p.core}).second) core_leaders_.push_back(p.cpu);
    if (packages.insert(p.package).second) package_leaders_.push_back(p.cpu);
  }
  for (const SourceStatus& s : sources_)
    if (s.name == "clock" && s.available) clock_source_ = s.method == "CallNtPowerInformation" ? "windows" : s.method;
  collect_warnings();
}

Telemetry::~Telemetry() = default;

// Runs once after opening and again after every round of reads, so a text that a reader still
// holds is met repeatedly; comparing whole texts keeps one copy, in order of first appearance.
void Telemetry::collect_warnings() {
  for (const auto& r : readers_)
    for (const std::string& w : r->warnings())
      if (std::find(warnings_.begin(), warnings_.end(), w) == warnings_.end()) warnings_.push_back(w);
}

bool Telemetry::has(const std::string& source) const {
  for (const SourceStatus& s : sources_)
    if (s.name == source) return s.available;
  // An unknown name gets the same answer as a source that is unavailable.
  return false;
}

// The counter's full name is the key, so callers must build the same text for the same counter
// each time. Only the warning is limited to the first reset: callers add the events of later ones
// as usual.
void Telemetry::reset_seen(const std::string& counter, uint64_t before, uint64_t after, double seconds) {
  if (std::find(reset_counters_.begin(), reset_counters_.end(), counter) != reset_counters_.end()) return;
  reset_counters_.push_back(counter);
  warnings_.push_back(fmt::format("{} fell from {} to {} at {:.1f} s: taken as a reset, counted on from the new value",
                                  counter, before, after, seconds));
}

// Walks cpus_ and both maps together, each iterator only moving forward, so all three must ascend
// by CPU. With CPUs 0, 1, 2 and a previous reading that has only 0 and 2, the result for CPU 1 is
// 0 and the other two still line up.
std::vector<uint64_t> Telemetry::growth(const Reading& before, const Reading& after, const char* name, double seconds) {
  std::vector<uint64_t> d(cpus_.size(), 0);
  const auto& b = line(before, name);
  const auto& a = line(after, name);
  auto bi = b.begin();
  auto ai = a.begin();
  for (size_t i = 0; i < cpus_.size(); ++i) {
    const unsigned cpu = cpus_[i].cpu;
    while (bi != b.end() && bi->first < cpu) ++bi;
    while (ai != a.end() && ai->first < cpu) ++ai;
    // A CPU missing from either reading has no interval to measure. One that has just appeared
    // counts from the next reading on, so what its counter already held is not taken as new.
    if (bi == b.end() || ai == a.end() || bi->first != cpu || ai->first != cpu) continue;
    const Step st = step(bi->second, ai->second, kIrqBits);
    if (st.change == Change::Reset)
      reset_seen(fmt::format("/proc/interrupts {} of CPU {}", name, cpu), bi->second, ai->second, seconds);
    d[i] = st.events;
  }
  return d;
}

void Telemetry::find_gone(const Reading& r, double seconds) {
  // The kernel drops an offline CPU's column from /proc/interrupts.
  const CpuMap<uint64_t>* columns = nullptr;
  // One line that has columns is enough to tell which CPUs are there, so the first non-empty one
  // serves. If all four are empty, nothing can be said about any CPU and none is marked gone.
  for (const char* name : {"MCE", "DFR", "TRM", "THR"})
    if (!line(r, name).empty()) {
      columns = &line(r, name);
      break;
    }
  if (columns == nullptr) return;
  for (size_t i = 0; i < cpus_.size(); ++i) {
    CpuPlace& p = cpus_[i];
    if (!p.online || columns->count(p.cpu)) continue;
    p.online = false;
    p.gone = true;
    // A finite offline_at is what later tells a CPU lost during the run from one offline since the
    // start, whose value stays NaN. Nothing here sets a CPU online again, so the warning comes
    // once per CPU.
    per_cpu_[i].offline_at = seconds;
    warnings_.push_back(fmt::format("CPU {} went offline at {:.1f} s: not monitored from then on; its counts up to "
                                    "then are kept",
                                    p.cpu, seconds));
  }
}

// Siblings share their core's counter and a package's CPUs its package counter: count each once.
uint64_t Telemetry::throttle_delta(const Reading& before, const Reading& after, double seconds) {
  // Two sums are kept. Every CPU adds to its own total, but n takes only the leaders' steps: when
  // siblings 0 and 8 both show their core's counter up by 3, each total gains 3 and n gains 3, not
  // 6.
  uint64_t n = 0;
  for (size_t i = 0; i < cpus_.size(); ++i) {
    const unsigned cpu = cpus_[i].cpu;
    PerCpu& k = per_cpu_[i];
    for (const auto& [which, b, a, total] :
         {std::tuple{"core", &before.core_throttle, &after.core_throttle, &k.core_throttle},
          std::tuple{"package", &before.package_throttle, &after.package_throttle, &k.package_throttle}}) {
      const auto bi = b->find(cpu), ai = a->find(cpu);
      if (bi == b->end() || ai == a->end()) continue;
      const Step st = step(bi->second, ai->second, kThrottleBits);
      *total += st.events;
      // The counter's first CPU speaks for it.
      const auto& leaders = std::string(which) == "core" ? core_leaders_ : package_leaders_;
      if (!std::binary_search(leaders.begin(), leaders.end(), cpu)) continue;
      n += st.events;
      if (st.change == Change::Reset)
        reset_seen(fmt::format("thermal_throttle {}_throttle_count of CPU {}", which, cpu), bi->second, ai->second,
                   seconds);
    }
  }
  return n;
}

void Telemetry::count_edac(const Reading& before, const Reading& after, double seconds) {
  for (const EdacCounts& now : after.edac) {
    const auto was = std::find_if(before.edac.begin(), before.edac.end(), [&](const EdacCounts& e) {
      return e.controller == now.controller && e.dimm == now.dimm;
    });
    // Entries are matched by controller and DIMM, not by position. One without a previous value
    // has nothing to be compared with, so its counting starts at the next reading.
    if (was == before.edac.end()) continue;
    EdacCounts& total = edac_[{now.controller, now.dimm}];
    total.controller = now.controller;
    total.dimm = now.dimm;
    total.label = now.label;
    const std::string where = "EDAC " + now.controller + (now.dimm.empty() ? "" : " " + now.dimm);
    for (const auto& [what, b, a, sum] :
         {std::tuple{"ce_count", was->ce, now.ce, &total.ce}, std::tuple{"ue_count", was->ue, now.ue, &total.ue}}) {
      const Step st = step(b, a, kEdacBits);
      if (st.change == Change::Reset) reset_seen(where + " " + what, b, a, seconds);
      *sum += st.events;
    }
  }
}

void Telemetry::sample(double seconds, bool final) {
  Reading r;
  r.final = final;
  for (const auto& reader : readers_)
    if (reader->status().available) reader->read(r, seconds);
  collect_warnings();
  // The first call yields no sample and does not reach the observer, since there is nothing to
  // compare with: three calls make two samples.
  if (!baseline_) {
    baseline_ = r;
    // Entries start at 0 so that memory_errors() finds each controller and DIMM of the baseline
    // even if no error is ever counted.
    for (const EdacCounts& e : r.edac) edac_[{e.controller, e.dimm}] = EdacCounts{e.controller, e.dimm, e.label, 0, 0};
    last_ = std::move(r);
    return;
  }
  Sample s;
  s.seconds = seconds;
  s.temp_c.reserve(cpus_.size());
  s.clock_mhz.reserve(cpus_.size());
  // Every count is taken sample by sample, from the previous reading: a CPU
  // that goes away keeps what it counted, and a reset loses nothing before it.
  const bool same_irq = r.irq == last_.irq; // not read again this sample
  if (!same_irq) find_gone(r, seconds);
  // Zeros for every CPU, so that the sums below need no special case when the interrupt counts are
  // unchanged.
  std::vector<uint64_t> none(cpus_.size());
  const auto counts = [&](const char* name) { return same_irq ? none : growth(last_, r, name, seconds); };
  const std::vector<uint64_t> mce = counts("MCE"), dfr = counts("DFR"), thr = counts("THR"), trm = counts("TRM");
  count_edac(last_, r, seconds);
  // Machine checks since the previous reading. Intel raises one #MC on every
  // CPU at once (broadcast): the same count on each online CPU is one event
  // whose CPU is unknown, not one error per CPU.
  const auto& mce_after = line(r, "MCE");
  // The smallest growth among online CPUs that have a column is the part common to all. Growths of
  // 1, 1 and 3 give one broadcast and 2 checks for the third CPU alone, so s.mce becomes 3.
  uint64_t everywhere = UINT64_MAX;
  unsigned columns = 0;
  for (size_t i = 0; i < cpus_.size(); ++i)
    if (cpus_[i].online && mce_after.count(cpus_[i].cpu)) {
      everywhere = std::min(everywhere, mce[i]);
      ++columns;
    }
  // With a single column, "on every CPU" cannot be told from "on this CPU", so the count stays
  // with that CPU. With no column this also clears the UINT64_MAX start value.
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
    // A CPU gone has no temperature or clock of its own any more.
    const bool here = !std::isfinite(k.offline_at);
    const bool has_t = here && t != r.temp_c.end() && t->first == cpu,
               has_c = here && c != r.clock_mhz.end() && c->first == cpu;
    s.temp_c.push_back(has_t ? float(t->second) : NAN);
    s.clock_mhz.push_back(has_c ? float(c->second) : NAN);
    // Written as a negated comparison because max_temp starts as NaN: every ordered comparison
    // with NaN is false, so a plain "greater than" would never accept the first value. min_clock
    // below works the same way.
    if (has_t && !(t->second <= k.max_temp)) k.max_temp = t->second;
    if (has_c) {
      const float mhz = float(c->second);
      k.clocks.push(mhz);
      if (!(mhz >= k.min_clock)) k.min_clock = mhz;
    }
    // The test also guards the unsigned subtraction: a CPU that is gone has growth 0, and 0 - 1
    // would wrap to a huge count.
    if (mce[i] > everywhere) {
      k.mce += mce[i] - everywhere;
      s.mce += mce[i] - everywhere;
    }
    k.dfr += dfr[i];
    k.thr += thr[i];
    k.trm += trm[i];
    s.dfr += dfr[i];
  }
  s.throttle = throttle_delta(last_, r, seconds);
  s.package_temp_c = r.package_temp_c;
  for (const auto& [package, celsius] : r.package_temp_c) {
    // try_emplace seeds a new package with its first temperature rather than 0, so a maximum below
    // zero is kept as it is.
    auto& m = package_max_temp_.try_emplace(package, celsius).first->second;
    m = std::max(m, celsius);
  }
  s.package_watts = r.package_watts;
  s.dram_watts = r.dram_watts;
  // Each reading's watts are over the interval since the previous one.
  const double dt = s.seconds - last_seconds_;
  for (auto [watts_of, energy] : {std::pair{&r.package_watts, &energy_}, std::pair{&r.dram_watts, &dram_energy_}})
    for (const auto& [package, watts] : *watts_of) {
      // Two samples at the same time cover no interval, and a single NaN or infinite value would
      // stay in the joules for the rest of the run.
      if (!(dt > 0) || !std::isfinite(watts)) continue;
      Energy& e = (*energy)[package];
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
  // Every difference above is taken against last_, so it may be replaced only now, and r must not
  // be used after this.
  last_ = std::move(r);
  if (observer_) observer_(*this, s); // last() is this sample's reading
  // The push comes last because it moves s away, which the observer still needed. While the
  // observer runs, samples() and samples_taken() do not include this sample yet.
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
    if (std::isfinite(k.offline_at)) t.offline_at = k.offline_at;
    if (!std::isnan(k.max_temp)) t.max_temp_c = k.max_temp;
    if (!k.clocks.kept().empty()) {
      t.min_clock_mhz = k.min_clock;
      // The minimum has seen every clock, but the median uses only the kept ones, at most 2400 per
      // CPU, so the two need not rest on the same values.
      t.median_clock_mhz = median(k.clocks.kept());
    }
    t.mce = k.mce;
    // Siblings carry the same core count and a package's CPUs the same package count, so adding
    // this field up over CPUs repeats events; throttling() lists them once per counter.
    t.throttle_events = k.core_throttle + k.package_throttle;
    t.dfr = k.dfr;
    t.thermal_interrupts = k.trm;
    t.threshold_interrupts = k.thr;
    out.push_back(t);
  }
  return out;
}

std::vector<ThrottleGroup> Telemetry::throttling() const {
  std::vector<ThrottleGroup> out;
  if (!baseline_) return out;
  std::map<std::pair<int, int>, ThrottleGroup> cores;
  std::map<int, ThrottleGroup> packages;
  for (size_t i = 0; i < cpus_.size(); ++i) {
    const CpuPlace& p = cpus_[i];
    // Leaves out CPUs offline since the start but keeps those lost during the run, whose counts
    // are still valid.
    if (!p.online && !std::isfinite(per_cpu_[i].offline_at)) continue;
    // A CPU whose core is unknown gets a negative key of its own, -1 for CPU 0 and -6 for CPU 5,
    // so that such CPUs are not merged into one core.
    auto& c = cores[{p.package, p.core < 0 ? -1 - int(p.cpu) : p.core}];
    c.package_id = p.package;
    c.core = p.core;
    c.cpus.push_back(p.cpu);
    // The group's first CPU supplies the count; the others read the same counter, and adding them
    // would multiply it.
    if (c.cpus.size() == 1) c.events = per_cpu_[i].core_throttle;
    auto& k = packages[p.package];
    k.package = true;
    k.package_id = p.package;
    k.cpus.push_back(p.cpu);
    if (k.cpus.size() == 1) k.events = per_cpu_[i].package_throttle;
  }
  for (auto& [id, g] : packages)
    if (g.events) out.push_back(g);
  for (auto& [id, g] : cores)
    if (g.events) out.push_back(g);
  return out;
}

std::vector<PackagePower> Telemetry::package_power() const {
  std::vector<PackagePower> out;
  for (const auto& [package, e] : energy_) {
    // Joules over seconds weighs each sample by its length: 100 W for 2 s and 40 W for 1 s are 240
    // J in 3 s, a mean of 80 W, not 70. Without any covered time there is nothing to divide by.
    if (!(e.seconds > 0)) continue;
    PackagePower p{package, e.joules / e.seconds, e.max_watts, e.seconds, {}, {}};
    if (const auto d = dram_energy_.find(package); d != dram_energy_.end() && d->second.seconds > 0) {
      p.dram_mean_watts = d->second.joules / d->second.seconds;
      p.dram_max_watts = d->second.max_watts;
    }
    out.push_back(p);
  }
  return out;
}

std::vector<PackageTemperature> Telemetry::package_temperatures() const {
  std::vector<PackageTemperature> out;
  for (const auto& [package, celsius] : package_max_temp_) out.push_back({package, celsius});
  return out;
}

// edac_ sorts its keys as text, which would put "mc10" before "mc2", so the baseline's list gives
// the order and edac_ only the counts.
std::vector<EdacCounts> Telemetry::memory_errors() const {
  std::vector<EdacCounts> out;
  if (!baseline_) return out;
  // In the driver's order: each controller, then its DIMMs.
  for (const EdacCounts& e : baseline_->edac)
    if (const auto it = edac_.find({e.controller, e.dimm}); it != edac_.end()) out.push_back(it->second);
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
  // Controller rows wait here until every DIMM has been added up, as a controller may be listed
  // before its DIMMs. From this line on the name hides the method totals(), which the loop above
  // calls.
  std::vector<HardwareError> totals;
  for (const EdacCounts& now : memory_errors()) {
    const uint64_t ce = now.ce, ue = now.ue;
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
    // A controller at 5 whose DIMMs make up 3 is reported with 2. If the DIMMs explain all of it,
    // no row is added, and the test keeps the subtraction from wrapping. A controller without
    // DIMMs keeps its full count.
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
  // Named sensors win whenever there are any, even over a higher per-CPU temperature; temp_c
  // serves only without them, and the result then has an empty sensor name.
  if (h) return h;
  for (const CpuPlace& p : cpus_)
    if (auto t = last_.temp_c.find(p.cpu); t != last_.temp_c.end() && (!h || t->second > h->celsius))
      h = Hottest{int(p.cpu), p.package, t->second, ""};
  return h;
}

Live Telemetry::live() const {
  Live l;
  l.samples = unsigned(samples_.seen());
  // With only a baseline taken there is no sample yet, so everything but the count of 0 keeps its
  // default.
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
  // NaN marks a CPU without a clock and has no place in an ordering, so it must be dropped before
  // the minimum and the sort inside median().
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
    // An unknown core is -1 for every CPU that lacks one, so matching on it would spread this
    // temperature over unrelated CPUs; only the named CPU gets it.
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
