/*
 * Measures the effective clock of CPUs from how far APERF, MPERF and TSC moved between two
 * readings of the same CPU. The AperfMperfReader constructor looks up the event codes in sysfs,
 * then picks a source behind MsrCounters: text files under a fixture root, perf event groups
 * otherwise. From then on read() takes a turn of CPUs, keeps their previous counts in last_ and
 * turns the differences into MHz through effective_mhz and the source's mperf_hz. A CPU therefore
 * has no clock until its second reading, and without a source read() adds nothing.
 */
#include "telemetry/aperf_mperf.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#ifdef __linux__
#  include <linux/perf_event.h>
#  include <sys/syscall.h>
#  include <unistd.h>
#endif

namespace kxstress::telemetry {
namespace {

const std::string kPmu = "sys/bus/event_source/devices/msr";

class FixtureCounters : public MsrCounters {
public:
  FixtureCounters(const Root& root, double hz) : root_(root), hz_(hz) {}
  std::optional<MsrCounts> read(unsigned cpu) override {
    auto f = files_.find(cpu);
    if (f == files_.end()) f = files_.emplace(cpu, File(root_, kPmu + "/fixture/cpu" + std::to_string(cpu))).first;
    if (root_.read_into(f->second) != Access::Ok) return std::nullopt;
    MsrCounts c;
    char* end = nullptr;
    const char* p = f->second.text().c_str();
    c.aperf = std::strtoull(p, &end, 10);
    // strtoull leaves end at p when it finds no number, so a file with no number, or with only
    // one, is no reading rather than a count of 0.
    if (end == p) return std::nullopt;
    p = end;
    c.mperf = std::strtoull(p, &end, 10);
    if (end == p) return std::nullopt;
    return c;
  }
  double mperf_hz(const MsrCounts&, const MsrCounts&, double) const override { return hz_; }

private:
  Root root_;
  double hz_;
  std::map<unsigned, File> files_;
};

#ifdef __linux__
// One group per CPU (APERF leading, MPERF and TSC) read with one system call.
class PerfCounters : public MsrCounters {
public:
  ~PerfCounters() override {
    for (auto& [cpu, fds] : fds_)
      for (int fd : fds)
        if (fd >= 0) close(fd);
  }
  // Opens a group on every CPU it can. Empty when at least one opened, else
  // why none did; `skipped` names the CPUs that failed, which are not read.
  std::string open_all(uint32_t type, const uint64_t (&config)[3], const std::vector<unsigned>& cpus,
                       std::string& skipped) {
    std::string first;
    for (unsigned cpu : cpus) {
      std::array<int, 3> fds{-1, -1, -1};
      int e = 0;
      // The first event leads with group fd -1 and the next two join it through fds[0], so the
      // order matters; the first failure ends the loop.
      for (int i = 0; i < 3 && e == 0; ++i) {
        perf_event_attr a{};
        a.size = sizeof a;
        a.type = type;
        a.config = config[i];
        a.read_format = PERF_FORMAT_GROUP;
        const long fd = syscall(SYS_perf_event_open, &a, -1, int(cpu), i == 0 ? -1 : fds[0], PERF_FLAG_FD_CLOEXEC);
        if (fd < 0)
          e = errno;
        else
          fds[size_t(i)] = int(fd);
      }
      if (e == 0) {
        fds_[cpu] = fds;
        continue;
      }
      // A group is kept whole or not at all: if APERF opened and MPERF failed, the one descriptor
      // is closed here and the entries still at -1 are passed over.
      for (int fd : fds)
        if (fd >= 0) close(fd);
      // Permission is the same for every CPU: no use trying the others.
      if (e == EACCES || e == EPERM) return "permission: CPU-wide perf events need CAP_PERFMON or root";
      if (first.empty()) first = "not present: perf_event_open failed (" + std::string(std::strerror(e)) + ")";
      if (!skipped.empty()) skipped += ", ";
      skipped.append(std::to_string(cpu)).append(" (").append(std::strerror(e)).append(")");
    }
    return fds_.empty() ? (first.empty() ? "no online CPU to count on" : first) : std::string();
  }
  std::optional<MsrCounts> read(unsigned cpu) override {
    const auto it = fds_.find(cpu);
    if (it == fds_.end()) return std::nullopt;
    uint64_t buf[4];
    // A group read gives the number of events, then their values in the order they were opened:
    // four 64-bit words, the first being 3. A shorter read or another number is no reading.
    if (::read(it->second[0], buf, sizeof buf) != ssize_t(sizeof buf) || buf[0] != 3) return std::nullopt;
    return MsrCounts{buf[1], buf[2], buf[3]};
  }
  double mperf_hz(const MsrCounts& before, const MsrCounts& after, double seconds) const override {
    // TSC ticks per second: 6000000000 ticks in 2 s give 3e9 Hz. The 0 for an unusable interval
    // makes effective_mhz return nothing.
    return seconds > 0 && after.tsc > before.tsc ? double(after.tsc - before.tsc) / seconds : 0;
  }

private:
  std::map<unsigned, std::array<int, 3>> fds_;
};
#endif

} // namespace

std::unique_ptr<MsrCounters> open_perf_counters(uint32_t type, const uint64_t (&config)[3],
                                                const std::vector<unsigned>& cpus, std::string& why,
                                                std::string* skipped) {
#ifdef __linux__
  auto perf = std::make_unique<PerfCounters>();
  std::string failed;
  why = perf->open_all(type, config, cpus, failed);
  if (skipped != nullptr) *skipped = failed;
  // An empty reason means at least one group is open. After a permission error some groups may be
  // open as well; perf is then dropped and its destructor closes them.
  if (why.empty()) return perf;
#else
  (void)type, (void)config, (void)cpus, (void)skipped;
  why = "not present: no perf events on this system";
#endif
  return nullptr;
}

std::optional<double> effective_mhz(uint64_t aperf_delta, uint64_t mperf_delta, double mperf_hz) {
  if (mperf_delta == 0 || mperf_hz <= 0) return std::nullopt;
  // An APERF increment of 1500000 against 1000000 for MPERF at 3e9 Hz is 1.5 times 3000 MHz, so
  // 4500 MHz.
  return double(aperf_delta) / double(mperf_delta) * mperf_hz / 1e6;
}

std::optional<uint64_t> parse_pmu_event(const std::string& text) {
  const size_t at = text.find("event=");
  if (at == std::string::npos) return std::nullopt;
  const char* p = text.c_str() + at + 6;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes a 0x prefix as hexadecimal, so event=0x10 is 16. errno is cleared first because
  // strtoull sets it on overflow but does not reset it.
  const unsigned long long v = std::strtoull(p, &end, 0);
  if (errno != 0 || end == p || (*end != '\0' && *end != '\n' && *end != ',')) return std::nullopt;
  return uint64_t(v);
}

AperfMperfReader::AperfMperfReader(const Root& root, const std::vector<CpuPlace>& cpus) {
  status_.name = "clock";
  status_.method = "aperf_mperf";
  for (const CpuPlace& p : cpus)
    if (p.online) cpus_.push_back(p.cpu); // an offline CPU has no counters to open
  if (!root.exists(kPmu)) {
    status_.reason = absent_reason(root, "msr PMU");
    return;
  }
  const auto type = root.read_u64(kPmu + "/type");
  const auto aperf = parse_pmu_event(root.read(kPmu + "/events/aperf").text);
  const auto mperf = parse_pmu_event(root.read(kPmu + "/events/mperf").text);
  const auto tsc = parse_pmu_event(root.read(kPmu + "/events/tsc").text);
  if (!type || !aperf || !mperf || !tsc) {
    status_.reason = absent_reason(root, "msr PMU aperf/mperf events");
    return;
  }
  if (root.is_fixture()) {
    const auto hz = root.read_u64(kPmu + "/fixture/mperf_hz");
    if (!hz || *hz == 0) {
      status_.reason = "fixture has no msr/fixture/mperf_hz";
      return;
    }
    counters_ = std::make_unique<FixtureCounters>(root, double(*hz));
  } else {
    // This order is the order of the values in a group read, which PerfCounters::read returns as
    // aperf, mperf and tsc.
    const uint64_t config[3] = {*aperf, *mperf, *tsc};
    std::string skipped;
    counters_ = open_perf_counters(uint32_t(*type), config, cpus_, status_.reason, &skipped);
    if (!counters_) return;
    if (!skipped.empty()) {
      warn("aperf_mperf: no counters on CPU " + skipped + ": their clock is not measured");
      // A trial read gives nothing for a CPU without a group, so such CPUs leave the list and take
      // no turns in read().
      std::erase_if(cpus_, [&](unsigned c) { return !counters_->read(c); });
    }
  }
  status_.available = true;
  status_.reason = "APERF/MPERF of " + std::to_string(cpus_.size()) + " CPUs through the msr PMU";
}

AperfMperfReader::~AperfMperfReader() = default;

// At most kPerSampleReads CPUs a sample, in turn: each CPU's clock is then
// its average since its own last reading, and stands until the next. Every
// CPU's clock is repeated as often as every other's, so the median is that
// of the readings.
void AperfMperfReader::read(Reading& r, double seconds) {
  if (!counters_ || cpus_.empty()) return;
  const size_t n = r.final ? cpus_.size() : std::min(cpus_.size(), kPerSampleReads);
  for (size_t i = 0; i < n; ++i) {
    // With 8 CPUs, next_ at 6 and n at 4, the indices are 6, 7, 0 and 1, and next_ then becomes 2.
    const unsigned cpu = cpus_[(next_ + i) % cpus_.size()];
    const auto now = counters_->read(cpu);
    // A failed reading leaves the old counts, time and clock in place, so the next good one spans
    // the longer interval.
    if (!now) continue;
    auto& last = last_[cpu];
    if (last.seen) {
      // Cleared first, so that counts that fell back, or an MPERF that did not move, leave the CPU
      // without a clock instead of with an old one.
      last.mhz.reset();
      if (now->aperf >= last.counts.aperf && now->mperf >= last.counts.mperf)
        last.mhz = effective_mhz(now->aperf - last.counts.aperf, now->mperf - last.counts.mperf,
                                 counters_->mperf_hz(last.counts, *now, seconds - last.seconds));
    }
    last.seen = true;
    last.counts = *now;
    last.seconds = seconds;
  }
  next_ = (next_ + n) % cpus_.size();
  r.clock_mhz.reserve(last_.size());
  for (const auto& [cpu, last] : last_)
    if (last.mhz) r.clock_mhz[cpu] = *last.mhz;
}

} // namespace kxstress::telemetry
