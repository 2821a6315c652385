/*
 * Groups the online CPUs by core and by package, keeps one counter file per group and gives each
 * CPU its group's count. The constructor builds the groups and probes one counter; read() then
 * decides whether a counter can have moved, spreads the TRM interrupts by CPU number and has
 * read_all() refresh the groups that are due. When none is due, the values of the last refresh are
 * handed out again. The shortcut needs Reading::irq filled before read() runs; without it every
 * counter is read on each sample.
 */
#include "telemetry/throttle.h"

#include <map>

namespace kxstress::telemetry {
namespace {

std::string dir_of(unsigned cpu) { return "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/thermal_throttle"; }

} // namespace

ThrottleReader::ThrottleReader(const Root& root, const std::vector<CpuPlace>& cpus) : root_(root) {
  status_.name = "thermal_throttle";
  status_.method = "thermal_throttle";
  std::map<std::pair<int, int>, size_t> core_of;
  std::map<int, size_t> package_of;
  for (const CpuPlace& p : cpus) {
    if (!p.online) continue;
    const std::string dir = dir_of(p.cpu);
    if (!root_.exists(dir + "/core_throttle_count")) continue;
    // Unknown topology (-1): every CPU stands alone.
    const std::pair<int, int> core{p.package, p.core < 0 ? -1 - int(p.cpu) : p.core};
    // The index offered is the slot the next push_back fills. For a core already seen try_emplace
    // keeps the old index, so a sibling joins the existing group.
    auto [c, new_core] = core_of.try_emplace(core, cores_.size());
    if (new_core) cores_.push_back(Shared{File(root_, dir + "/core_throttle_count"), {}, {}, 0, false});
    cores_[c->second].cpus.push_back(p.cpu);
    if (!root_.exists(dir + "/package_throttle_count")) continue;
    // With an unknown package, CPU 0 gets key -1 and CPU 3 key -4, so neither shares a group with
    // another CPU or a numbered package.
    auto [k, new_package] = package_of.try_emplace(p.package < 0 ? -1 - int(p.cpu) : p.package, packages_.size());
    if (new_package) packages_.push_back(Shared{File(root_, dir + "/package_throttle_count"), {}, {}, 0, false});
    packages_[k->second].cpus.push_back(p.cpu);
  }
  if (cores_.empty()) {
    status_.reason = absent_reason(root_, "throttle counters (Intel)");
    return;
  }
  // That a file exists does not mean it can be read, so one counter is tried on behalf of all.
  const Text probe = root_.read(cores_.front().file);
  if (!probe.ok()) {
    status_.reason = access_reason(root_, probe, "thermal_throttle counters");
    cores_.clear();
    packages_.clear();
    return;
  }
  size_t n = 0;
  for (const Shared& s : cores_) n += s.cpus.size();
  status_.available = true;
  status_.reason = "core and package throttle counts of " + std::to_string(n) + " CPUs";
}

constexpr unsigned kFullEvery = 64; // samples between reads of every counter

void ThrottleReader::read_all(std::vector<Shared>& all, CpuMap<uint64_t>& values, const Reading& r, bool full) {
  const bool have_trm = r.irq && r.irq->count("TRM");
  bool changed = false;
  for (Shared& s : all) {
    uint64_t trm = 0;
    for (unsigned cpu : s.cpus)
      if (cpu < trm_by_cpu_.size()) trm += trm_by_cpu_[cpu];
    // Once more after a change: the count may be updated just after the
    // interrupt was counted.
    const bool moved = trm != s.trm;
    // A counter without a value yet is tried on each pass. A failed read keeps the last good
    // value.
    if (full || !have_trm || moved || s.recheck || !s.value)
      if (auto v = root_.read_u64(s.file); v != s.value && v) {
        s.value = v;
        changed = true;
      }
    // With TRM sums of 5, 6, 6, 6 the counter is read at the first 6 and once more at the second,
    // then rests.
    s.recheck = moved;
    s.trm = trm;
  }
  if (!changed) return;
  std::vector<std::pair<unsigned, uint64_t>> v;
  for (const Shared& s : all)
    if (s.value)
      for (unsigned cpu : s.cpus) v.emplace_back(cpu, *s.value);
  values.assign(std::move(v));
}

void ThrottleReader::read(Reading& r, double) {
  // The count starts at 0, so the first call reads everything, as do the 65th and the 129th.
  const bool full = reads_++ % kFullEvery == 0 || r.final;
  // The same interrupt counts as last time (not read again): nothing moved.
  if (full || !r.irq || r.irq != irq_ || recheck_) {
    // The TRM counts by CPU number (0 where the line has no column): each
    // counter's CPUs are summed without a search.
    const auto& trm_line = r.irq_line("TRM");
    // Sized by the last entry, which relies on the line being in CPU order: a last entry for CPU 5
    // gives six slots.
    trm_by_cpu_.assign(trm_line.empty() ? 0 : size_t((trm_line.end() - 1)->first) + 1, 0);
    for (const auto& [cpu, n] : trm_line) trm_by_cpu_[cpu] = n;
    read_all(cores_, core_values_, r, full);
    read_all(packages_, package_values_, r, full);
    // Holding the pointer keeps the old counts alive, so new ones cannot appear at the same
    // address and pass for them.
    irq_ = r.irq;
    recheck_ = false;
    for (const auto* all : {&cores_, &packages_})
      for (const Shared& s : *all) recheck_ |= s.recheck;
  }
  r.core_throttle = core_values_;
  r.package_throttle = package_values_;
}

} // namespace kxstress::telemetry
