// Telemetry parsers and the per-source readings, over small texts and copies
// of the fixture trees (shaped after an Intel Xeon and an AMD Ryzen) that a
// test then changes as the kernel would.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "report/series.h"
#include "telemetry/aperf_mperf.h"
#include "telemetry/format.h"
#include "telemetry/hwmon.h"
#include "telemetry/interrupts.h"
#include "telemetry/powercap.h"
#include "telemetry/sampler.h"
#include "telemetry/telemetry.h"
#include "telemetry/window.h"

using namespace kxstress::telemetry;
namespace fs = std::filesystem;

namespace {

// A private copy of a fixture tree, removed afterwards.
struct Tree {
  explicit Tree(const char* name) {
    dir = fs::temp_directory_path() /
          ("kxstress-telemetry-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    // The server trees link hwmon devices as sysfs does: copied as links.
    if (name != nullptr)
      fs::copy(fs::path(KXSTRESS_FIXTURES) / name, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::create_directories(dir);
  }
  ~Tree() { fs::remove_all(dir); }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << text << "\n";
  }
  Root root() const { return Root(dir.string()); }
  fs::path dir;
};

const SourceStatus& source(const Telemetry& t, const std::string& name) {
  for (const SourceStatus& s : t.sources())
    if (s.name == name) return s;
  static SourceStatus none;
  ADD_FAILURE() << "no source " << name;
  return none;
}

const CpuTotals& totals_of(const std::vector<CpuTotals>& all, unsigned cpu) {
  for (const CpuTotals& t : all)
    if (t.cpu == cpu) return t;
  static CpuTotals none;
  ADD_FAILURE() << "no CPU " << cpu;
  return none;
}

std::string interrupts(const std::string& mce, const std::string& dfr = "", const std::string& trm = "0 0 0 0") {
  return "           CPU0       CPU1       CPU2       CPU3\n"
         " LOC:   12045011   10032140    9982123   10234115   Local timer interrupts\n"
         " TRM: " +
         trm + "   Thermal event interrupts\n" +
         (dfr.empty() ? "" : " DFR: " + dfr + "   Deferred Error APIC interrupts\n") + " MCE: " + mce +
         "   Machine check exceptions\n MCP:        342        342        342        342   Machine check polls\n"
         " ERR:          0\n";
}

} // namespace

TEST(Interrupts, PerCpuCountsOfTheKeptLines) {
  const auto lines = parse_interrupts(interrupts("0 0 7 0", "1 0 0 2"));
  ASSERT_EQ(lines.count("LOC"), 0u) << "only the machine-check and thermal lines are kept";
  ASSERT_EQ(lines.count("ERR"), 0u);
  const std::map<unsigned, uint64_t> mce{{0, 0}, {1, 0}, {2, 7}, {3, 0}}, dfr{{0, 1}, {1, 0}, {2, 0}, {3, 2}};
  EXPECT_EQ(lines.at("MCE"), mce);
  EXPECT_EQ(lines.at("DFR"), dfr);
  EXPECT_EQ(lines.at("MCP").at(3), 342u);
}

TEST(Interrupts, ColumnsFollowTheHeaderAndShortLinesAreDropped) {
  // CPU1 offline: no column. A truncated MCE line must not shift counts onto other CPUs.
  const auto lines = parse_interrupts("           CPU0       CPU2       CPU3\n"
                                      " MCE:          4          5          6   Machine check exceptions\n"
                                      " DFR:          1          2\n"
                                      " TRM:          1        abc          3   Thermal event interrupts\n");
  const std::map<unsigned, uint64_t> mce{{0, 4}, {2, 5}, {3, 6}};
  EXPECT_EQ(lines.at("MCE"), mce);
  EXPECT_EQ(lines.count("DFR"), 0u);
  EXPECT_EQ(lines.count("TRM"), 0u);
  EXPECT_TRUE(parse_interrupts("").empty());
}

TEST(Interrupts, NamedLinesOnEitherSideOfTheNumberedOnes) {
  // The kernel writes the numbered interrupts first and its named lines after
  // them; a named line before the numbered block is found as well, and the
  // last line counts with or without its newline and with blank lines after it.
  const std::string head = "           CPU0       CPU1\n"
                           " MCE:          1          2   Machine check exceptions\n"
                           "  24:          5          6   PCI-MSI 524288-edge      nvme0q1\n"
                           " 125:          7          8   PCI-MSI 524289-edge      nvme0q2\n"
                           " TRM:          3          4   Thermal event interrupts\n"
                           " DFR:          9         10   Deferred Error APIC interrupts";
  const std::map<unsigned, uint64_t> mce{{0, 1}, {1, 2}}, trm{{0, 3}, {1, 4}}, dfr{{0, 9}, {1, 10}};
  for (const char* tail : {"", "\n", "\n\n  \n"}) {
    SCOPED_TRACE(std::string("after the last line: \"") + tail + "\"");
    const auto lines = parse_interrupts(head + tail);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines.at("MCE"), mce);
    EXPECT_EQ(lines.at("TRM"), trm);
    EXPECT_EQ(lines.at("DFR"), dfr);
  }
}

TEST(Hwmon, LabelsOfBothDrivers) {
  struct Case {
    const char *driver, *label;
    std::optional<SensorKind> kind;
    unsigned index;
  } cases[] = {
      {"coretemp", "Package id 1", SensorKind::Package, 1},
      {"coretemp", "Core 12", SensorKind::Core, 12},
      {"coretemp", "Core ", std::nullopt, 0},
      {"coretemp", "Core 1a", std::nullopt, 0},
      {"k10temp", "Tctl", SensorKind::Tctl, 0},
      {"k10temp", "Tdie", SensorKind::Tctl, 0},
      {"k10temp", "Tccd3", SensorKind::Tccd, 3},
      {"k10temp", "Core 0", std::nullopt, 0},
      {"nvme", "Composite", std::nullopt, 0},
      {"acpitz", "Tctl", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto s = classify_sensor(c.driver, c.label);
    ASSERT_EQ(s.has_value(), c.kind.has_value()) << c.driver << " " << c.label;
    if (s) {
      EXPECT_EQ(s->kind, *c.kind) << c.label;
      EXPECT_EQ(s->index, c.index) << c.label;
    }
  }
}

TEST(Clock, RatioOfAperfToMperfTimesTheMperfRate) {
  EXPECT_DOUBLE_EQ(*effective_mhz(300, 200, 2.4e9), 3600.0);
  EXPECT_DOUBLE_EQ(*effective_mhz(1, 2, 2.0e9), 1000.0);
  EXPECT_FALSE(effective_mhz(0, 0, 2.4e9)) << "a CPU that never ran has no clock";
  EXPECT_FALSE(effective_mhz(5, 5, 0));
  EXPECT_EQ(parse_pmu_event("event=0x01\n"), 1u);
  EXPECT_EQ(parse_pmu_event("event=0x02,umask=0x0"), 2u);
  EXPECT_FALSE(parse_pmu_event(""));
  EXPECT_FALSE(parse_pmu_event("config=0x01"));
}

TEST(Powercap, EnergyWrapsAtItsRange) {
  EXPECT_EQ(energy_delta_uj(100, 350, 1000), 250u);
  EXPECT_EQ(energy_delta_uj(900, 50, 1000), 150u) << "wrapped once";
  EXPECT_EQ(energy_delta_uj(7, 7, 1000), 0u);
  EXPECT_FALSE(energy_delta_uj(100, 1001, 1000)) << "beyond the range";
  EXPECT_FALSE(energy_delta_uj(1, 2, 0));
}

TEST(Telemetry, NoSourcesOnAMachineWithoutThem) {
  Tree t(nullptr);
  t.write("proc/cpuinfo", "processor\t: 0\nflags\t\t: fpu sse2 hypervisor avx\n");
  // As in a virtual machine: the thermal line, but no machine-check lines.
  t.write("proc/interrupts", "           CPU0       CPU1\n TRM:          0          0   Thermal event interrupts\n");
  Telemetry tel(t.root(), {0, 1});
  ASSERT_EQ(tel.sources().size(), 6u);
  for (const SourceStatus& s : tel.sources()) {
    EXPECT_FALSE(s.available) << s.name;
    EXPECT_NE(s.reason.find("not present (virtual machine)"), std::string::npos) << s.name << ": " << s.reason;
  }
  tel.sample(0);
  tel.sample(1);
  EXPECT_TRUE(tel.hardware_errors().empty());
  EXPECT_FALSE(tel.hottest_now());
}

TEST(Telemetry, IntelFixture) {
  Tree t("intel");
  Telemetry tel(t.root(), {});
  // Six sources, named by what they measure; the clock is APERF/MPERF's, not cpufreq's.
  ASSERT_EQ(tel.sources().size(), 6u);
  for (const char* name : {"machine_checks", "memory_errors", "thermal_throttle", "temperatures", "clock", "energy"})
    EXPECT_TRUE(source(tel, name).available) << name << ": " << source(tel, name).reason;
  EXPECT_EQ(source(tel, "clock").method, "aperf_mperf");
  tel.sample(0);
  // The run: CPU 2 takes a machine check; core 0 (CPUs 0 and 2) throttles twice and the
  // package once; DIMM 1 corrects one error and the controller one it cannot place;
  // core 4 heats up; CPU 0 runs at 1.5 times the TSC rate, CPU 1 at half.
  // The kernel counts throttling in the thermal interrupt (TRM): core 0's
  // CPUs take two, the others one.
  t.write("proc/interrupts", interrupts("0 0 1 0", "", "2 1 2 1"));
  for (const char* cpu : {"cpu0", "cpu2"})
    t.write(std::string("sys/devices/system/cpu/") + cpu + "/thermal_throttle/core_throttle_count", "5");
  for (const char* cpu : {"cpu0", "cpu1", "cpu2", "cpu3"})
    t.write(std::string("sys/devices/system/cpu/") + cpu + "/thermal_throttle/package_throttle_count", "13");
  t.write("sys/devices/system/edac/mc/mc0/ce_count", "4");
  t.write("sys/devices/system/edac/mc/mc0/dimm1/dimm_ce_count", "1");
  t.write("sys/class/hwmon/hwmon2/temp6_input", "81500");
  t.write("sys/bus/event_source/devices/msr/fixture/cpu0", "4000000 3000000");
  t.write("sys/bus/event_source/devices/msr/fixture/cpu1", "2000000 3000000");
  t.write("sys/class/powercap/intel-rapl:0/energy_uj", "81434567890");
  tel.sample(2);

  const auto errors = tel.hardware_errors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].kind, "mce");
  EXPECT_EQ(errors[0].cpu, 2u);
  EXPECT_EQ(errors[0].count, 1u);
  EXPECT_EQ(describe(errors[0]), "CPU 2: 1 machine-check exception (MCE)");
  EXPECT_EQ(errors[1].kind, "edac_ce");
  EXPECT_EQ(errors[1].dimm, "dimm1");
  EXPECT_EQ(errors[1].label, "CPU_SrcID#0_MC#0_Chan#1_DIMM#0");
  EXPECT_EQ(errors[1].count, 1u);
  EXPECT_EQ(errors[2].kind, "edac_ce") << "the controller's error no DIMM claims";
  EXPECT_EQ(errors[2].dimm, "");
  EXPECT_EQ(errors[2].count, 1u);

  const auto totals = tel.totals();
  EXPECT_EQ(totals_of(totals, 0).throttle_events, 3u);
  EXPECT_EQ(totals_of(totals, 1).throttle_events, 1u);
  EXPECT_EQ(totals_of(totals, 2).mce, 1u);
  EXPECT_EQ(totals_of(totals, 0).mce, 0u);
  // Core 4 is CPUs 1 and 3; core 0 stayed at 44 C.
  EXPECT_DOUBLE_EQ(*totals_of(totals, 1).max_temp_c, 81.5);
  EXPECT_DOUBLE_EQ(*totals_of(totals, 3).max_temp_c, 81.5);
  EXPECT_DOUBLE_EQ(*totals_of(totals, 0).max_temp_c, 44.0);
  EXPECT_NEAR(*totals_of(totals, 0).median_clock_mhz, 2100.0 * 1.5, 1e-3);
  EXPECT_NEAR(*totals_of(totals, 1).min_clock_mhz, 2100.0 * 0.5, 1e-3);
  EXPECT_FALSE(totals_of(totals, 2).min_clock_mhz) << "counters that did not move give no clock";

  const Live live = tel.live();
  EXPECT_EQ(live.hottest_cpu, 1u);
  EXPECT_DOUBLE_EQ(*live.hottest_c, 81.5);
  EXPECT_EQ(live.throttle, 3u) << "a sibling's shared counter counts once";
  EXPECT_EQ(live.mce, 1u);
  EXPECT_EQ(status_fragment(live), "1 MCE, 3 throttle, hottest CPU 1 82C, clock min/median 1050/2100 MHz");
  // Per CPU, as screen's status line shows the core under test: core 4's
  // sensor stands for both its CPUs; a CPU without a clock has none, not 0.
  EXPECT_DOUBLE_EQ(live.temp_c.at(1), 81.5);
  EXPECT_DOUBLE_EQ(live.temp_c.at(3), 81.5);
  EXPECT_DOUBLE_EQ(live.temp_c.at(0), 44.0);
  EXPECT_NEAR(live.clock_mhz.at(1), 2100.0 * 0.5, 1e-3);
  EXPECT_EQ(live.clock_mhz.count(2), 0u);
  ASSERT_EQ(tel.samples().size(), 1u);
  EXPECT_NEAR(tel.samples()[0].package_watts.at(0), 200000000.0 / 1e6 / 2, 1e-9);

  const auto j = telemetry_json(tel, nullptr);
  EXPECT_EQ(j["cpus"].size(), 4u);
  EXPECT_EQ(j["samples"][0]["new_mce"], 1);
  EXPECT_TRUE(j["samples"][0]["clock_mhz"][2].is_null());
}

TEST(Telemetry, AmdFixture) {
  Tree t("amd");
  Telemetry tel(t.root(), {});
  EXPECT_FALSE(source(tel, "thermal_throttle").available);
  EXPECT_EQ(source(tel, "thermal_throttle").reason, "throttle counters (Intel) not present");
  EXPECT_TRUE(source(tel, "temperatures").available) << source(tel, "temperatures").reason;
  tel.sample(0);
  t.write("proc/interrupts", interrupts("0 0 0 0", "0 2 0 0"));
  t.write("sys/devices/system/edac/mc/mc0/ue_count", "1");
  t.write("sys/devices/system/edac/mc/mc0/dimm0/dimm_ue_count", "1");
  t.write("sys/class/hwmon/hwmon1/temp1_input", "90250");
  t.write("sys/class/hwmon/hwmon1/temp3_input", "93000");
  // The package counter wraps: 610987 uJ to the top of the range, then 389013 more.
  t.write("sys/class/powercap/intel-rapl:0/energy_uj", "389013");
  tel.sample(1);
  const auto errors = tel.hardware_errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(describe(errors[0]), "CPU 1: 2 deferred errors (DFR)");
  EXPECT_EQ(describe(errors[1]), "memory controller mc0 DIMM dimm0: 1 uncorrected error");
  // Tctl stands for every CPU of the package; the hottest sensor is the CCD.
  for (unsigned cpu = 0; cpu < 4; ++cpu) EXPECT_DOUBLE_EQ(*totals_of(tel.totals(), cpu).max_temp_c, 90.25);
  EXPECT_DOUBLE_EQ(tel.hottest_now()->celsius, 93.0);
  EXPECT_NEAR(tel.samples()[0].package_watts.at(0), 1.0, 1e-9);
}

TEST(Sampler, ChoosesACpuNotUnderTest) {
  kxstress::Machine m;
  for (unsigned i : {0u, 1u, 2u}) m.cpus.push_back(kxstress::Cpu{i, 0, int(i), 0, ""});
  EXPECT_EQ(sampler_cpu(m, {0, 1}), 2u);
  EXPECT_EQ(sampler_cpu(m, {1, 2}), 0u);
  EXPECT_FALSE(sampler_cpu(m, {0, 1, 2}));
  // Under taskset 0-1 the free CPU 2 is not the process's to take.
  m.allowed = {0, 1};
  EXPECT_FALSE(sampler_cpu(m, {0, 1}));
  EXPECT_EQ(sampler_cpu(m, {1}), 0u);
}

TEST(Sampler, StopsAtTheTemperatureLimit) {
  Tree t("intel");
  Telemetry tel(t.root(), {});
  kxstress::Machine m; // no CPUs: the sampler stays unpinned
  Sampler s(tel, 0.02, 80.0);
  s.start(m, {});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(s.limit_reached()) << "46 C is under the limit";
  t.write("sys/class/hwmon/hwmon2/temp2_input", "80500");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!s.limit_reached() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s.stop();
  ASSERT_TRUE(s.limit_reached());
  const auto hit = s.limit_hit();
  EXPECT_EQ(hit->cpu, 0) << "core 0 is CPUs 0 and 2; the first is named";
  EXPECT_DOUBLE_EQ(hit->celsius, 80.5);
  EXPECT_GT(tel.samples().size(), 2u);
  EXPECT_FALSE(s.pinned_cpu());
}

// The perf group read itself, with the TSC event of the msr PMU standing in
// for all three counters (virtual machines often have only that one): the
// "clock" is then the TSC rate, and the three counts move together.
TEST(PerfCounters, GroupReadOfTheMsrPmu) {
  const Root root("/");
  const std::string pmu = "sys/bus/event_source/devices/msr";
  const auto type = root.read_u64(pmu + "/type");
  const auto tsc = parse_pmu_event(root.read(pmu + "/events/tsc").text);
  if (!type || !tsc) GTEST_SKIP() << "no msr PMU with a tsc event here";
  const uint64_t config[3] = {*tsc, *tsc, *tsc};
  std::string why;
  auto counters = open_perf_counters(uint32_t(*type), config, {0}, why);
  if (!counters) GTEST_SKIP() << why;
  const auto t0 = std::chrono::steady_clock::now();
  const auto a = counters->read(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto b = counters->read(0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(a && b);
  ASSERT_GT(b->tsc, a->tsc);
  const double hz = counters->mperf_hz(*a, *b, seconds);
  EXPECT_GT(hz, 1e8) << "a TSC of 100 MHz to 10 GHz";
  EXPECT_LT(hz, 1e10);
  const double ratio = double(b->aperf - a->aperf) / double(b->mperf - a->mperf);
  EXPECT_NEAR(ratio, 1.0, 0.01) << "one event three times counts the same";
}

// Throttling and a clock that sinks under its median are warnings, not errors.
TEST(Summary, WarnsOfThrottlingAndClockDrops) {
  Tree t("intel");
  Telemetry tel(t.root(), {});
  tel.sample(0);
  const char* counts[] = {"2000000 2000000", "3000000 3000000", "4000000 4000000", "4500000 5000000"};
  for (int i = 0; i < 4; ++i) { // CPU 1 at the MPERF rate three times, then at half of it
    t.write("sys/bus/event_source/devices/msr/fixture/cpu1", counts[i]);
    if (i == 3) {
      t.write("sys/devices/system/cpu/cpu1/thermal_throttle/core_throttle_count", "1");
      t.write("proc/interrupts", interrupts("0 0 0 0", "", "0 1 0 0"));
    }
    tel.sample(i + 1.0);
  }
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  print_summary(f, tel, std::nullopt);
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(char(c));
  std::fclose(f);
  EXPECT_NE(text.find("warning: CPU 1 clock dropped to 1050 MHz (median 2100 MHz)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("warning: core 4 of package 0 (CPUs 1,3) was thermally throttled 1 time\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("warning: CPU 0"), std::string::npos) << "CPU 0 neither ran nor throttled:\n" << text;
  EXPECT_EQ(text.find("HARDWARE ERROR"), std::string::npos) << text;
  EXPECT_TRUE(tel.hardware_errors().empty());
}

// ---- Servers: fixture trees shaped after the drivers' real layouts, and reads
// ---- that behave as procfs and sysfs do.
namespace {

// Reads as the kernel hands out its files: procfs's seq_file gives whole
// lines, at most `limit` bytes a call (a 4096-byte read of a server's
// /proc/interrupts returned 3969 bytes); a sensor whose path ends in one of
// `failing` fails with EIO, as a driver does when the chip does not answer.
ReadHook kernel_reads(size_t limit, std::vector<std::string> failing = {}) {
  return [=](const std::string& path, int fd, char* buf, size_t n, long long at) -> long {
    for (const std::string& f : failing)
      if (path.size() >= f.size() && path.compare(path.size() - f.size(), f.size(), f) == 0) {
        errno = EIO;
        return -1;
      }
    std::string chunk(std::min(n, limit), '\0');
    const long got = long(::pread(fd, chunk.data(), chunk.size(), off_t(at)));
    if (got <= 0) return got;
    size_t keep = size_t(got);
    if (keep == chunk.size()) {
      const size_t nl = chunk.rfind('\n', keep - 1);
      if (nl != std::string::npos) keep = nl + 1;
    }
    std::memcpy(buf, chunk.data(), keep);
    return long(keep);
  };
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// /proc/interrupts of `tree` with `line`'s counts replaced (one per column).
void set_interrupts(const Tree& t, const std::string& line, const std::vector<uint64_t>& counts) {
  std::string text = slurp(t.dir / "proc/interrupts"), out;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    const size_t colon = l.find(':');
    if (colon != std::string::npos && l.substr(0, colon).find_first_not_of(' ') != std::string::npos &&
        l.substr(l.find_first_not_of(' '), colon - l.find_first_not_of(' ')) == line) {
      std::string row = " " + line + ":";
      for (uint64_t c : counts)
        row += std::string(11 - std::min<size_t>(10, std::to_string(c).size()), ' ') + std::to_string(c);
      l = row + "   " + line + " interrupts";
    }
    out += l + "\n";
  }
  std::ofstream(t.dir / "proc/interrupts") << out;
}

std::string summary_text(const Telemetry& tel, const std::optional<LimitHit>& hit = std::nullopt) {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return {};
  print_summary(f, tel, hit);
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(char(c));
  std::fclose(f);
  return text;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The series lines of `cpus` a Series would write, one per sample of `tel`
// (without the check work, which these tests do not run).
struct SeriesLines {
  SeriesLines(Telemetry& tel, std::vector<unsigned> of) : cpus(std::move(of)) {
    tel.on_sample([this](const Telemetry& from, const Sample& s) {
      kxstress::SeriesPoint p;
      p.telemetry = &from;
      p.sample = &s;
      p.before = before ? &*before : &*from.baseline();
      p.work_before = p.work_now = &work;
      lines.push_back(kxstress::series_line(cpus, p));
      before = from.last();
    });
  }
  std::vector<unsigned> cpus;
  std::map<unsigned, kxstress::CpuWork> work;
  std::optional<Reading> before;
  std::vector<nlohmann::ordered_json> lines;
};

const std::vector<uint64_t> kSevenZeros(7, 0);

} // namespace

TEST(Servers, ReadsUntilTheEndThroughShortReads) {
  Tree t("intel-2s");
  const std::string whole = slurp(t.dir / "proc/interrupts");
  ASSERT_GT(whole.size(), 8192u) << "the fixture must span several reads";
  Root root = t.root();
  root.set_read_hook(kernel_reads(3969));
  EXPECT_EQ(root.read("proc/interrupts").text, whole);
  // The machine-check lines come after every numbered interrupt.
  Telemetry tel(root, {});
  ASSERT_TRUE(source(tel, "machine_checks").available) << source(tel, "machine_checks").reason;
  tel.sample(0);
  std::vector<uint64_t> mce = kSevenZeros;
  mce[3] = 1;
  set_interrupts(t, "MCE", mce);
  tel.sample(1);
  const auto errors = tel.hardware_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(describe(errors[0]), "CPU 3: 1 machine-check exception (MCE)");
}

TEST(Servers, EdacCountsEachErrorOnceBesideTheLegacyCsrows) {
  struct Case {
    const char* name;
    bool keep_dimms; // false: an old driver with csrows only
    const char *dimm, *reason;
  } cases[] = {
      {"dimm and legacy csrow", true, "dimm1", "2 memory controllers, 4 DIMMs"},
      {"csrow only", false, "csrow1", "2 memory controllers, 4 DIMMs"},
  };
  for (const Case& c : cases) {
    Tree t("intel-2s");
    const std::string mc = "sys/devices/system/edac/mc/mc1";
    if (!c.keep_dimms)
      for (const char* d : {"mc0/dimm0", "mc0/dimm1", "mc1/dimm0", "mc1/dimm1"})
        fs::remove_all(t.dir / "sys/devices/system/edac/mc" / d);
    Telemetry tel(t.root(), {});
    EXPECT_EQ(source(tel, "memory_errors").reason, c.reason) << c.name;
    tel.sample(0);
    // One corrected error on the second channel of socket 1: every view counts it.
    t.write(mc + "/ce_count", "1");
    if (c.keep_dimms) t.write(mc + "/dimm1/dimm_ce_count", "1");
    t.write(mc + "/csrow1/ce_count", "1");
    t.write(mc + "/csrow1/ch0_ce_count", "1");
    tel.sample(1);
    const auto errors = tel.hardware_errors();
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(errors[0].dimm, c.dimm) << c.name;
    EXPECT_EQ(errors[0].count, 1u) << c.name;
    EXPECT_EQ(errors[0].label, "CPU_SrcID#1_MC#0_Chan#1_DIMM#0") << c.name;
  }
}

TEST(Servers, AmdNodeOfTheNorthbridgeDevice) {
  const std::pair<const char*, std::optional<unsigned>> cases[] = {
      {"0000:00:18.3", 0u},
      {"0000:00:19.3", 1u},
      {"0000:00:1f.3", 7u},
      {"0000:00:17.3", std::nullopt},
      {"0000:40:18.3", std::nullopt},
      {"coretemp.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [address, node] : cases) EXPECT_EQ(amd_node_of_pci(address), node) << address;
}

// Naples: eight k10temp, one per die, four dies a socket; the kernel of the
// day gave temp1_input without a label.
TEST(Servers, NaplesDiesMapToTheirSocketAndTheirCpus) {
  Tree t("naples-2s");
  Telemetry tel(t.root(), {});
  ASSERT_TRUE(source(tel, "temperatures").available) << source(tel, "temperatures").reason;
  EXPECT_EQ(source(tel, "temperatures").reason, "k10temp: 8 sensors");
  tel.sample(0);
  tel.sample(1);
  const Sample& s = tel.samples().back();
  // Die d (CPUs 2d, 2d+1) reads 40 + d C.
  ASSERT_EQ(s.temp_c.size(), 16u);
  for (unsigned cpu = 0; cpu < 16; ++cpu) EXPECT_FLOAT_EQ(s.temp_c[cpu], 40.0f + float(cpu / 2)) << "CPU " << cpu;
  const std::map<int, double> packages{{0, 43.0}, {1, 47.0}};
  EXPECT_EQ(s.package_temp_c, packages) << "two sockets, no phantom packages";
  ASSERT_TRUE(s.hottest);
  EXPECT_EQ(s.hottest->name, "Tctl");
  EXPECT_EQ(s.hottest->package, 1);
  EXPECT_EQ(s.hottest->cpu, -1);
}

// EPYC: one k10temp per socket, numbered against the PCI order.
TEST(Servers, EpycSocketsByTheirPciDeviceAndTheirEnergy) {
  Tree t("epyc-2s");
  Telemetry tel(t.root(), {});
  EXPECT_EQ(source(tel, "temperatures").reason, "k10temp: 6 sensors");
  ASSERT_TRUE(source(tel, "energy").available) << source(tel, "energy").reason;
  EXPECT_EQ(source(tel, "energy").reason, "amd_energy Esocket energy of 2 packages");
  tel.sample(0);
  // Socket 1's CCD 3 heats; socket 0 uses 100 J and socket 1 150 J in 2 s.
  t.write("sys/class/hwmon/hwmon1/temp4_input", "61000");
  t.write("sys/class/hwmon/hwmon3/energy9_input", std::to_string(50000000 + 100000000));
  t.write("sys/class/hwmon/hwmon3/energy10_input", std::to_string(50000001 + 150000000));
  tel.sample(2);
  const Sample& s = tel.samples().back();
  for (unsigned cpu = 0; cpu < 8; ++cpu)
    EXPECT_FLOAT_EQ(s.temp_c[cpu], cpu < 4 ? 50.0f : 51.0f) << "Tctl of CPU " << cpu << "'s socket";
  EXPECT_NEAR(s.package_watts.at(0), 50.0, 1e-9);
  EXPECT_NEAR(s.package_watts.at(1), 75.0, 1e-9);
  // The limit names the sensor and its socket, not a CPU.
  const auto h = tel.hottest_now();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cpu, -1);
  EXPECT_EQ(h->package, 1);
  EXPECT_EQ(h->sensor, "Tccd3");
  const LimitHit hit{h->cpu, h->package, h->celsius, 60, 2, h->sensor};
  EXPECT_NE(summary_text(tel, hit).find("TEMPERATURE LIMIT  package 1 sensor Tccd3 at 61.0 C after 2.0 s (limit 60 C)"),
            std::string::npos)
      << summary_text(tel, hit);
  const auto row = sample_json(tel, s);
  EXPECT_EQ(row["hottest"]["sensor"], "Tccd3");
  EXPECT_EQ(row["hottest"]["package"], 1);
  EXPECT_TRUE(row["hottest"]["cpu"].is_null());
  EXPECT_EQ(row["clock_source"], "aperf_mperf");
  EXPECT_EQ(status_fragment(tel.live()), "hottest package 1 Tccd3 61C");
}

// A Ryzen's Tctl stands for all its CPUs: at the limit it is named, not CPU 0.
TEST(Servers, PackageSensorAtTheLimitNamesNoCpu) {
  Tree t("amd");
  Telemetry tel(t.root(), {});
  tel.sample(0);
  t.write("sys/class/hwmon/hwmon1/temp1_input", "95000");
  tel.sample(1);
  const auto h = tel.hottest_now();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cpu, -1);
  EXPECT_EQ(h->sensor, "Tctl");
  EXPECT_DOUBLE_EQ(h->celsius, 95.0);
}

TEST(Servers, OneUnreadableSensorLeavesTheOthers) {
  Tree t("intel-2s");
  Root root = t.root();
  root.set_read_hook(kernel_reads(4096, {"hwmon1/temp1_input"})); // Package id 0 fails with EIO
  Telemetry tel(root, {});
  ASSERT_TRUE(source(tel, "temperatures").available) << source(tel, "temperatures").reason;
  EXPECT_EQ(source(tel, "temperatures").reason, "coretemp: 5 sensors");
  ASSERT_EQ(tel.warnings().size(), 1u);
  EXPECT_NE(tel.warnings()[0].find("Package id 0"), std::string::npos) << tel.warnings()[0];
  EXPECT_NE(summary_text(tel).find("warning: hwmon: coretemp Package id 0"), std::string::npos);
  tel.sample(0);
  t.write("sys/class/hwmon/hwmon1/temp6_input", "91000"); // Core 4 of package 0: CPUs 1 and 5
  tel.sample(1);
  const auto h = tel.hottest_now();
  ASSERT_TRUE(h) << "--max-temp still has sensors to watch";
  EXPECT_EQ(h->cpu, 1);
  EXPECT_EQ(h->sensor, "Core 4");
  EXPECT_DOUBLE_EQ(h->celsius, 91.0);
}

// Devices re-probed: hwmon1 and hwmon2 now name each other's socket.
TEST(Servers, RenumberedHwmonIsFoundAgainByItsDevice) {
  Tree t("intel-2s");
  Telemetry tel(t.root(), {});
  tel.sample(0);
  const fs::path cls = t.dir / "sys/class/hwmon";
  fs::remove(cls / "hwmon1");
  fs::remove(cls / "hwmon2");
  fs::create_directory_symlink("../../devices/platform/coretemp.1/hwmon/hwmon2", cls / "hwmon1");
  fs::create_directory_symlink("../../devices/platform/coretemp.0/hwmon/hwmon1", cls / "hwmon2");
  t.write("sys/devices/platform/coretemp.1/hwmon/hwmon2/temp1_input", "85000");
  t.write("sys/devices/platform/coretemp.1/hwmon/hwmon2/temp2_input", "84000"); // Core 0 of package 1: CPUs 2, 6
  tel.sample(1);
  const Sample& s = tel.samples().back();
  EXPECT_DOUBLE_EQ(s.package_temp_c.at(1), 85.0);
  EXPECT_DOUBLE_EQ(s.package_temp_c.at(0), 40.0);
  EXPECT_FLOAT_EQ(s.temp_c[2], 84.0f);
  EXPECT_FLOAT_EQ(s.temp_c[0], 38.0f) << "Core 0 of package 0";
  ASSERT_FALSE(tel.warnings().empty());
  EXPECT_NE(tel.warnings().back().find("re-probed"), std::string::npos);
}

// Kernels before 3.13: the attributes in the device's directory.
TEST(Servers, AttributesUnderTheDeviceDirectory) {
  Tree t(nullptr);
  for (int c = 0; c < 2; ++c) {
    t.write("sys/devices/system/cpu/cpu" + std::to_string(c) + "/topology/physical_package_id", "0");
    t.write("sys/devices/system/cpu/cpu" + std::to_string(c) + "/topology/core_id", std::to_string(c));
  }
  t.write("sys/class/hwmon/hwmon0/device/name", "k10temp");
  t.write("sys/class/hwmon/hwmon0/device/temp1_input", "47125");
  Telemetry tel(t.root(), {});
  ASSERT_TRUE(source(tel, "temperatures").available) << source(tel, "temperatures").reason;
  tel.sample(0);
  tel.sample(1);
  EXPECT_FLOAT_EQ(tel.samples().back().temp_c[1], 47.125f);
}

TEST(Servers, OfflineCpusAreListedAndNotRead) {
  Tree t("intel-2s");
  Telemetry tel(t.root(), {});
  EXPECT_EQ(source(tel, "clock").reason, "APERF/MPERF of 7 CPUs through the msr PMU");
  EXPECT_EQ(source(tel, "thermal_throttle").reason, "core and package throttle counts of 7 CPUs");
  tel.sample(0);
  tel.sample(1);
  const auto totals = tel.totals();
  ASSERT_EQ(totals.size(), 8u);
  EXPECT_FALSE(totals_of(totals, 7).online);
  EXPECT_TRUE(totals_of(totals, 6).online);
  EXPECT_FALSE(totals_of(totals, 7).max_temp_c);
  EXPECT_NE(summary_text(tel).find("\n   7 offline: not monitored\n"), std::string::npos) << summary_text(tel);
  EXPECT_EQ(telemetry_json(tel, nullptr)["cpus"][7]["online"], false);
}

// A CPU whose counters cannot be opened (here one that does not exist) is left
// out; the others are kept.
TEST(Servers, PerfCountersKeepTheCpusThatOpen) {
  const Root root("/");
  const std::string pmu = "sys/bus/event_source/devices/msr";
  const auto type = root.read_u64(pmu + "/type");
  const auto tsc = parse_pmu_event(root.read(pmu + "/events/tsc").text);
  if (!type || !tsc) GTEST_SKIP() << "no msr PMU with a tsc event here";
  const uint64_t config[3] = {*tsc, *tsc, *tsc};
  std::string why, skipped;
  auto probe = open_perf_counters(uint32_t(*type), config, {0}, why);
  if (!probe) GTEST_SKIP() << why;
  probe.reset();
  auto counters = open_perf_counters(uint32_t(*type), config, {0, 100000}, why, &skipped);
  ASSERT_TRUE(counters) << why;
  EXPECT_TRUE(counters->read(0));
  EXPECT_FALSE(counters->read(100000));
  EXPECT_EQ(skipped.rfind("100000 (", 0), 0u) << skipped;
}

TEST(Servers, BroadcastMachineCheckIsOneEventOfNoCpu) {
  Tree t("intel-2s");
  Telemetry tel(t.root(), {});
  tel.sample(0);
  set_interrupts(t, "MCE", std::vector<uint64_t>(7, 1)); // one #MC delivered to every online CPU
  tel.sample(1);
  auto errors = tel.hardware_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_FALSE(errors[0].cpu);
  EXPECT_TRUE(errors[0].broadcast);
  EXPECT_EQ(describe(errors[0]), "CPU unknown: 1 machine-check exception (MCE) raised on every CPU at once");
  EXPECT_EQ(tel.live().mce, 1u);
  // Then a local one on CPU 4, and corrected errors signalled on CPU 5.
  std::vector<uint64_t> mce(7, 1), thr = kSevenZeros;
  mce[4] = 2;
  thr[5] = 2;
  set_interrupts(t, "MCE", mce);
  set_interrupts(t, "THR", thr);
  tel.sample(2);
  errors = tel.hardware_errors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(describe(errors[1]), "CPU 4: 1 machine-check exception (MCE)");
  EXPECT_EQ(errors[2].kind, "thr");
  EXPECT_EQ(describe(errors[2]), "CPU 5: 2 corrected-error interrupts (THR)");
  EXPECT_EQ(tel.live().mce, 2u);
  EXPECT_EQ(totals_of(tel.totals(), 0).mce, 0u) << "the broadcast is no CPU's";
}

// In the series a broadcast machine check is one event of the machine, not a
// new MCE on every CPU; a local one beside it stays its CPU's.
TEST(Servers, BroadcastMachineCheckIsTheSeriesMachineEvent) {
  Tree t("intel-2s");
  Telemetry tel(t.root(), {});
  const std::vector<unsigned> cpus = {0, 1, 2, 3, 4, 5, 6, 7}; // 7 is offline
  SeriesLines series(tel, cpus);
  const std::vector<nlohmann::ordered_json>& lines = series.lines;
  tel.sample(0);
  const struct {
    const char* what;
    std::vector<uint64_t> mce; // the MCE line's count of CPUs 0-6 after the step
    uint64_t machine;
    std::vector<uint64_t> per_cpu; // CPUs 0-7
  } steps[] = {
      {"one broadcast", {1, 1, 1, 1, 1, 1, 1}, 1, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"a local one on CPU 4", {1, 1, 1, 1, 2, 1, 1}, 0, {0, 0, 0, 0, 1, 0, 0, 0}},
      {"nothing new", {1, 1, 1, 1, 2, 1, 1}, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"two broadcasts and a local one on CPU 2", {3, 3, 4, 3, 4, 3, 3}, 2, {0, 0, 1, 0, 0, 0, 0, 0}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].what);
    set_interrupts(t, "MCE", steps[i].mce);
    tel.sample(double(i + 1));
    ASSERT_EQ(lines.size(), i + 1);
    const auto& line = lines.back();
    EXPECT_EQ(line["machine_events"]["mce"], steps[i].machine);
    ASSERT_EQ(line["cpus"].size(), cpus.size());
    for (size_t c = 0; c < cpus.size(); ++c) EXPECT_EQ(line["cpus"][c]["mce"], steps[i].per_cpu[c]) << "CPU " << c;
  }
  // The report's hardware errors agree: three broadcasts of no CPU, CPU 4's and CPU 2's own.
  const auto errors = tel.hardware_errors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_TRUE(errors[0].broadcast);
  EXPECT_EQ(errors[0].count, 3u);
}

TEST(Servers, OnePackageThrottleIsOneWarning) {
  Tree t("intel-2s");
  Telemetry tel(t.root(), {});
  tel.sample(0);
  // Package 0 (CPUs 0, 1, 4, 5) throttles once: a thermal interrupt on each of its CPUs.
  set_interrupts(t, "TRM", {1, 1, 0, 0, 1, 1, 0});
  for (int cpu : {0, 1, 4, 5})
    t.write("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/thermal_throttle/package_throttle_count", "1");
  tel.sample(1);
  tel.sample(2);
  const std::string text = summary_text(tel);
  EXPECT_EQ(occurrences(text, "thermally throttled"), 1u) << text;
  EXPECT_NE(text.find("warning: package 0 (CPUs 0,1,4,5) was thermally throttled 1 time\n"), std::string::npos) << text;
  EXPECT_EQ(tel.live().throttle, 1u);
}

TEST(Servers, PowercapDieZonesAddUpToTheirPackage) {
  const std::pair<const char*, std::optional<int>> names[] = {
      {"package-0", 0},       {"package-1-die-0", 1},     {"package-1-die-1", 1},       {"package-12\n", 12},
      {"dram", std::nullopt}, {"package-", std::nullopt}, {"package-2x", std::nullopt},
  };
  for (const auto& [name, package] : names) EXPECT_EQ(package_of_zone(name), package) << name;
  Tree t("intel");
  const std::string z = "sys/class/powercap/intel-rapl:1";
  t.write("sys/class/powercap/intel-rapl:0/name", "package-0-die-0");
  t.write(z + "/name", "package-0-die-1");
  t.write(z + "/energy_uj", "1000000");
  t.write(z + "/max_energy_range_uj", "262143328850");
  Telemetry tel(t.root(), {});
  EXPECT_EQ(source(tel, "energy").reason, "energy of 1 packages and 1 of their memory (dram)");
  tel.sample(0);
  t.write("sys/class/powercap/intel-rapl:0/energy_uj", "81244567890"); // +10 J
  t.write(z + "/energy_uj", "31000000");                               // +30 J
  tel.sample(1);
  const std::map<int, double>& watts = tel.samples().back().package_watts;
  ASSERT_EQ(watts.size(), 1u);
  EXPECT_NEAR(watts.at(0), 40.0, 1e-9);
}

// ---- Hostile trees: whoever sets KXSTRESS_SYSFS_ROOT chooses what is read.
namespace {

// Runs `body` in a child with `seconds` to finish and 1 GiB more address
// space than the test has, and returns what it wrote; nothing when it hung
// (and was killed) or died (a read without end ran out of memory). A read
// that blocks or never ends then fails the test instead of hanging it or
// taking the machine's memory.
std::optional<std::string> bounded(const std::function<std::string()>& body, int seconds = 10) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    unsigned long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    rlimit as{};
    if (pages > 0 && ::getrlimit(RLIMIT_AS, &as) == 0) {
      as.rlim_cur = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 30);
      ::setrlimit(RLIMIT_AS, &as);
    }
    // Nothing may leave the child but its exit: an exception would run the
    // rest of the tests in it.
    std::string out;
    try {
      out = body();
    } catch (...) {
      ::_exit(2);
    }
    for (size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) ::_exit(1);
      at += size_t(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string out;
  bool hung = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) == 0) {
      hung = true;
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fds[0]);
  if (hung) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (hung || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Every source's status and the warnings, one a line, after `samples` samples.
std::string statuses(const Telemetry& tel) {
  std::string out;
  for (const SourceStatus& s : tel.sources())
    out += s.name + ": " + (s.available ? "available: " : "unavailable: ") + s.reason + "\n";
  for (const std::string& w : tel.warnings()) out += "warning: " + w + "\n";
  return out;
}

enum class Plant { Fifo, DevZero, Sparse };

void plant(const fs::path& at, Plant what, off_t size = 0) {
  fs::remove(at);
  if (what == Plant::Fifo) {
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << std::strerror(errno);
  } else if (what == Plant::DevZero) {
    fs::create_symlink("/dev/zero", at);
  } else {
    const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::ftruncate(fd, size), 0) << std::strerror(errno);
    ::close(fd);
  }
}

} // namespace

// A FIFO (no writer: a blocking open waits for ever), /dev/zero (no end) or a
// sparse file past the cap in place of a file the sources read: the sources
// start and sample at once, and the one refused says which file and why.
TEST(Hostile, RefusedFilesNameThePathAndWhy) {
  const std::string interrupts = "proc/interrupts";
  const std::string sensor = "sys/class/hwmon/hwmon1/temp1_input"; // Package id 0
  const std::string counter = "sys/devices/system/edac/mc/mc0/ce_count";
  struct Case {
    const char* name;
    std::string rel;
    Plant what;
    off_t size;
    std::vector<std::string> says; // each a line of statuses() contains
  } cases[] = {
      {"FIFO as a hwmon sensor",
       sensor,
       Plant::Fifo,
       0,
       {"temperatures: available: coretemp: 5 sensors",
        "warning: hwmon: coretemp Package id 0 (" + sensor + ") refused: ",
        sensor + " is not a regular file: skipped"}},
      {"FIFO as /proc/interrupts",
       interrupts,
       Plant::Fifo,
       0,
       {"machine_checks: unavailable: /proc/interrupts refused: ", interrupts + " is not a regular file"}},
      {"/dev/zero as /proc/interrupts",
       interrupts,
       Plant::DevZero,
       0,
       {"machine_checks: unavailable: /proc/interrupts refused: ", interrupts + " is not a regular file"}},
      {"/dev/zero as an EDAC counter",
       counter,
       Plant::DevZero,
       0,
       {"memory_errors: unavailable: EDAC error counts refused: ", counter + " is not a regular file"}},
      {"1 GiB sparse /proc/interrupts",
       interrupts,
       Plant::Sparse,
       off_t(1) << 30,
       {"machine_checks: unavailable: /proc/interrupts refused: ",
        interrupts + " is 1073741824 bytes, more than the 67108864 bytes allowed"}},
      {"1 MiB sparse EDAC counter",
       counter,
       Plant::Sparse,
       off_t(1) << 20,
       {"memory_errors: unavailable: EDAC error counts refused: ",
        counter + " is 1048576 bytes, more than the 65536 bytes allowed"}},
  };
  for (const Case& c : cases) {
    Tree t("intel-2s");
    plant(t.dir / c.rel, c.what, c.size);
    const auto out = bounded([&] {
      Telemetry tel(t.root(), {});
      tel.sample(0);
      tel.sample(1);
      return statuses(tel);
    });
    if (!out) {
      ADD_FAILURE() << c.name << ": hung or ran out of memory";
      continue;
    }
    for (const std::string& s : c.says)
      EXPECT_NE(out->find(s), std::string::npos) << c.name << ": " << s << "\n" << *out;
  }
}

// procfs gives no size (st_size 0): a file that never ends is refused at the
// cap, with the buffer never past it.
TEST(Hostile, ProcFileWithoutEndStopsAtTheCap) {
  Tree t("intel-2s");
  Root root = t.root();
  const std::string whole = slurp(t.dir / "proc/interrupts");
  root.set_read_hook([whole](const std::string& path, int fd, char* buf, size_t n, long long at) -> long {
    if (path.size() < 10 || path.compare(path.size() - 10, 10, "interrupts") != 0)
      return long(::pread(fd, buf, n, off_t(at)));
    // The real header and lines, then blank lines for ever.
    const size_t from = size_t(at) < whole.size() ? std::min(n, whole.size() - size_t(at)) : 0;
    std::memcpy(buf, whole.data() + at, from);
    std::memset(buf + from, '\n', n - from);
    return long(n);
  });
  const auto out = bounded([&] {
    const Text text = root.read("proc/interrupts");
    Telemetry tel(root, {});
    tel.sample(0);
    return std::to_string(int(text.access)) + " " + std::to_string(text.text.size()) + " " + text.refused + "\n" +
           statuses(tel);
  });
  ASSERT_TRUE(out) << "a read without end hung or ran out of memory";
  const std::string path = (t.dir / "proc/interrupts").string();
  EXPECT_EQ(out->substr(0, out->find('\n')),
            std::to_string(int(Access::Refused)) + " 0 " + path + " is more than the 67108864 bytes allowed");
  EXPECT_NE(out->find("machine_checks: unavailable: /proc/interrupts refused: " + path), std::string::npos) << *out;
}

// A file replaced after the sources started: the next sample still returns
// and the other sensors still read; the file is read again once it is back.
TEST(Hostile, FilesReplacedWhileSampling) {
  Tree t("intel-2s");
  const std::string interrupts = slurp(t.dir / "proc/interrupts");
  const auto out = bounded([&] {
    Telemetry tel(t.root(), {});
    tel.sample(0);
    plant(t.dir / "proc/interrupts", Plant::Fifo);
    plant(t.dir / "sys/class/hwmon/hwmon1/temp1_input", Plant::DevZero);
    t.write("sys/class/hwmon/hwmon1/temp6_input", "91000"); // Core 4 of package 0: CPUs 1 and 5
    tel.sample(1);
    std::string o = statuses(tel);
    o += "cpu 1: " + std::to_string(tel.samples().back().temp_c[1]) + "\n";
    fs::remove(t.dir / "proc/interrupts");
    std::ofstream(t.dir / "proc/interrupts") << interrupts;
    std::vector<uint64_t> mce = kSevenZeros;
    mce[2] = 1;
    set_interrupts(t, "MCE", mce);
    tel.sample(2);
    for (const HardwareError& e : tel.hardware_errors()) o += "error: " + describe(e) + "\n";
    return o;
  });
  ASSERT_TRUE(out) << "a sample hung or ran out of memory";
  EXPECT_NE(out->find("machine_checks: available"), std::string::npos) << *out;
  EXPECT_NE(out->find("cpu 1: 91.0"), std::string::npos) << *out;
  EXPECT_NE(out->find("error: CPU 2: 1 machine-check exception (MCE)\n"), std::string::npos) << *out;
}

TEST(Bounded, ThinnedSeriesStaysEvenlySpaced) {
  Thinned<int> v(100);
  for (int i = 0; i < 10000; ++i) v.push(i);
  const auto& k = v.kept();
  ASSERT_LE(k.size(), 100u);
  ASSERT_GE(k.size(), 50u);
  EXPECT_EQ(k.front(), 0);
  const int stride = k[1] - k[0];
  for (size_t i = 1; i < k.size(); ++i) EXPECT_EQ(k[i] - k[i - 1], stride) << i;
  EXPECT_GT(k.back(), 10000 - 1 - stride) << "the end of the run is kept";
  EXPECT_EQ(v.seen(), 10000u);
}

TEST(Bounded, ReportKeepsAThinnedSeriesAndEverySampleGoesToTheHook) {
  Tree t("intel");
  Telemetry tel(t.root(), {});
  std::vector<double> seen;
  tel.on_sample([&](const Telemetry& from, const Sample& s) {
    EXPECT_EQ(&from, &tel);
    seen.push_back(sample_json(from, s)["seconds"].get<double>());
  });
  const unsigned n = 3 * Telemetry::kMaxSamples;
  for (unsigned i = 0; i <= n; ++i) tel.sample(double(i));
  EXPECT_EQ(seen.size(), size_t(n));
  EXPECT_EQ(seen.back(), double(n));
  EXPECT_EQ(tel.samples_taken(), n);
  EXPECT_LE(tel.samples().size(), Telemetry::kMaxSamples);
  EXPECT_GE(tel.samples().size(), Telemetry::kMaxSamples / 2);
  const auto j = telemetry_json(tel, nullptr);
  EXPECT_EQ(j["samples_taken"], n);
  EXPECT_EQ(j["samples"].size(), tel.samples().size());
  EXPECT_EQ(j["cpus"].size(), 4u) << "the per-CPU summary stays whole";
}

// ---- Counts over a run: every counter is taken sample by sample, so that
// ---- a reset, a wrap or a CPU that leaves loses nothing counted before.
namespace {

// /proc/interrupts of `tree` without CPU `cpu`'s column, as the kernel
// writes it once the CPU is offline (each column 11 characters after the
// 5 of the line's name).
void drop_column(const Tree& t, unsigned cpu) {
  std::string out;
  std::istringstream lines(slurp(t.dir / "proc/interrupts"));
  std::string header;
  std::getline(lines, header);
  size_t at = std::string::npos;
  for (size_t col = 0; 5 + 11 * (col + 1) <= header.size(); ++col) {
    const std::string name = header.substr(5 + 11 * col, 11);
    if (name.substr(name.find_first_not_of(' ')) == "CPU" + std::to_string(cpu)) at = 5 + 11 * col;
  }
  ASSERT_NE(at, std::string::npos) << "no column of CPU " << cpu;
  out = header.erase(at, 11) + "\n";
  for (std::string l; std::getline(lines, l);) {
    if (l.size() >= at + 11 && l.substr(at, 11).find_first_not_of(' ') != std::string::npos &&
        l.substr(at, 11).find_first_not_of(" 0123456789") == std::string::npos)
      l.erase(at, 11);
    out += l + "\n";
  }
  std::ofstream(t.dir / "proc/interrupts") << out;
}

std::vector<std::string> described(const std::vector<HardwareError>& errors) {
  std::vector<std::string> out;
  for (const HardwareError& e : errors) out.push_back(describe(e));
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += "  " + x + "\n";
  return s;
}

} // namespace

TEST(Counts, ResetsWrapsAndCpusThatLeave) {
  using Act = std::function<void(const Tree&)>;
  const std::string cpu5 = "sys/devices/system/cpu/cpu5";
  std::vector<uint64_t> thr = kSevenZeros, mce = kSevenZeros;
  thr[1] = 4294967294u;
  mce[3] = 4294967295u;
  const auto edac = [](const std::string& v) {
    return [v](const Tree& t) {
      for (const char* f : {"ce_count", "dimm0/dimm_ce_count", "csrow0/ce_count"})
        t.write(std::string("sys/devices/system/edac/mc/mc0/") + f, v);
    };
  };
  const struct {
    const char* what;
    const char* tree;
    Act before;             // the tree at the baseline
    std::vector<Act> steps; // one sample after each, 1 s apart
    std::vector<std::string> errors, warnings;
  } cases[] = {
      {"a deferred error on a CPU that then goes away",
       "epyc-2s",
       {},
       {[](const Tree& t) {
          set_interrupts(t, "DFR", {0, 0, 0, 0, 0, 1, 0, 0});
        },
        [&](const Tree& t) {
          drop_column(t, 5);
          fs::remove_all(t.dir / cpu5 / "topology");
          t.write(cpu5 + "/online", "0");
          t.write("sys/devices/system/cpu/online", "0-4,6-7");
        },
        [](const Tree&) {}},
       {"CPU 5: 1 deferred error (DFR)"},
       {"CPU 5 went offline at 2.0 s: not monitored from then on; its counts up to then are kept"}},
      {"EDAC counts reset to 0, then 3 new errors",
       "intel-2s",
       edac("5"),
       {edac("0"), edac("3")},
       {"memory controller mc0 DIMM dimm0: 3 corrected errors"},
       {"EDAC mc0 ce_count fell from 5 to 0 at 1.0 s: taken as a reset, counted on from the new value",
        "EDAC mc0 dimm0 ce_count fell from 5 to 0 at 1.0 s: taken as a reset, counted on from the new value"}},
      {"a reset counter that shows 2 after it",
       "intel-2s",
       edac("5"),
       {edac("2")},
       {"memory controller mc0 DIMM dimm0: 2 corrected errors"},
       {"EDAC mc0 ce_count fell from 5 to 2 at 1.0 s: taken as a reset, counted on from the new value",
        "EDAC mc0 dimm0 ce_count fell from 5 to 2 at 1.0 s: taken as a reset, counted on from the new value"}},
      {"interrupt counts wrap at 32 bits",
       "intel-2s",
       [&](const Tree& t) {
         set_interrupts(t, "THR", thr);
         set_interrupts(t, "MCE", mce);
       },
       {[](const Tree& t) {
         set_interrupts(t, "THR", {0, 1, 0, 0, 0, 0, 0});
         set_interrupts(t, "MCE", {0, 0, 0, 2, 0, 0, 0});
       }},
       {"CPU 1: 3 corrected-error interrupts (THR)", "CPU 3: 3 machine-check exceptions (MCE)"},
       {}},
      {"an interrupt count that falls from low in its range is a reset",
       "intel-2s",
       [](const Tree& t) {
         set_interrupts(t, "THR", {0, 0, 9, 0, 0, 0, 0});
       },
       {[](const Tree& t) {
         set_interrupts(t, "THR", {0, 0, 1, 0, 0, 0, 0});
       }},
       {"CPU 2: 1 corrected-error interrupt (THR)"},
       {"/proc/interrupts THR of CPU 2 fell from 9 to 1 at 1.0 s: taken as a reset, counted on from the new value"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t(c.tree);
    if (c.before) c.before(t);
    Telemetry tel(t.root(), {});
    tel.sample(0);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      c.steps[i](t);
      tel.sample(double(i + 1), i + 1 == c.steps.size());
    }
    EXPECT_EQ(joined(described(tel.hardware_errors())), joined(c.errors));
    std::vector<std::string> warned;
    for (const std::string& w : tel.warnings())
      if (w.find("fell from") != std::string::npos || w.find("went offline") != std::string::npos) warned.push_back(w);
    EXPECT_EQ(joined(warned), joined(c.warnings));
  }
}

// Throttle counts are 64 bits (unsigned long): a fall is always a reset,
// and what the counter shows after it was counted since.
TEST(Counts, ThrottleCountThatFallsAndRises) {
  const struct { uint64_t start, reset, later, events; } cases[] = {{7, 0, 2, 2}, {4294967294u, 1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    Tree t("intel-2s");
    const auto count = [&](uint64_t v, uint64_t trm) {
      for (int cpu : {0, 4})
        t.write("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/thermal_throttle/core_throttle_count",
                std::to_string(v));
      set_interrupts(t, "TRM", {trm, 0, 0, 0, trm, 0, 0});
    };
    count(c.start, 0);
    Telemetry tel(t.root(), {});
    tel.sample(0);
    count(c.reset, 1);
    tel.sample(1);
    count(c.later, 2);
    tel.sample(2);
    tel.sample(3);
    const auto groups = tel.throttling();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].events, c.events);
    EXPECT_EQ(groups[0].cpus, (std::vector<unsigned>{0, 4}));
    EXPECT_EQ(totals_of(tel.totals(), 4).throttle_events, c.events) << "the sibling shares the core's counter";
    EXPECT_EQ(tel.live().throttle, c.events);
    EXPECT_NE(summary_text(tel).find("warning: thermal_throttle core_throttle_count of CPU 0 fell from " +
                                     std::to_string(c.start) + " to " + std::to_string(c.reset) + " at 1.0 s"),
              std::string::npos)
        << summary_text(tel);
  }
}

// The CPU that left is offline in the report, with its errors and the time
// it went; in the series it counts nothing more (null).
TEST(Counts, CpuThatLeftIsOfflineFromThenOn) {
  Tree t("epyc-2s");
  Telemetry tel(t.root(), {});
  SeriesLines series(tel, {4, 5});
  const std::vector<nlohmann::ordered_json>& lines = series.lines;
  tel.sample(0);
  set_interrupts(t, "DFR", {0, 0, 0, 0, 0, 1, 0, 0});
  tel.sample(1);
  drop_column(t, 5);
  tel.sample(1.5);
  tel.sample(2.5, true);
  const std::vector<CpuTotals> totals = tel.totals();
  const CpuTotals& gone = totals_of(totals, 5);
  EXPECT_FALSE(gone.online);
  ASSERT_TRUE(gone.offline_at);
  EXPECT_DOUBLE_EQ(*gone.offline_at, 1.5);
  EXPECT_EQ(gone.dfr, 1u);
  const auto j = telemetry_json(tel, nullptr);
  EXPECT_EQ(j["cpus"][5]["online"], false);
  EXPECT_EQ(j["cpus"][5]["offline_at_seconds"], 1.5);
  EXPECT_EQ(j["cpus"][5]["dfr"], 1) << "its count up to then is known";
  EXPECT_TRUE(j["cpus"][4]["offline_at_seconds"].is_null());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["cpus"][1]["dfr"], 1);
  EXPECT_TRUE(lines[2]["cpus"][1]["dfr"].is_null());
  EXPECT_TRUE(lines[2]["cpus"][1]["temp_c"].is_null());
  EXPECT_EQ(lines[2]["cpus"][0]["dfr"], 0);
  EXPECT_NE(summary_text(tel).find("offline at 1.5 s"), std::string::npos) << summary_text(tel);
}

// A drop is a wrap only from near the top of the range: a quarter of it at
// most wrapped; anything else is a reset or a bad reading, not energy.
TEST(Counts, EnergyGoingBackIsAWrapOnlyNearItsRange) {
  const uint64_t range = 262143328850; // intel-rapl's max_energy_range_uj
  const struct {
    uint64_t before, after;
    std::optional<uint64_t> uj;
  } cases[] = {
      {5000000000, 1000000000, std::nullopt}, // 259,102.7 W over 1 s if it were a wrap
      {range - 1000000, 5000000, 6000000},    // wrapped near the top
      {range - range / 4, 0, range / 4},      // the farthest drop still read as a wrap
      {range - range / 4 - 1, 0, std::nullopt}, {range / 2, range / 2 + 7, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(energy_delta_uj(c.before, c.after, range), c.uj) << c.before << " " << c.after;
  // Through the reader: the sample of the drop has no power and a warning;
  // the next one counts from the new value.
  Tree t("intel-2s");
  const std::string energy = "sys/class/powercap/intel-rapl:0/energy_uj";
  t.write(energy, "5000000000");
  Telemetry tel(t.root(), {});
  tel.sample(0);
  t.write(energy, "1000000000");
  tel.sample(1);
  EXPECT_EQ(tel.samples().back().package_watts.count(0), 0u);
  EXPECT_EQ(tel.samples().back().package_watts.count(1), 1u) << "the other package is read";
  t.write(energy, "1050000000"); // 50 J in 1 s
  tel.sample(2);
  EXPECT_NEAR(tel.samples().back().package_watts.at(0), 50.0, 1e-9);
  const auto power = tel.package_power();
  ASSERT_FALSE(power.empty());
  EXPECT_EQ(power[0].package, 0);
  EXPECT_NEAR(power[0].max_watts, 50.0, 1e-9);
  EXPECT_NEAR(power[0].mean_watts, 50.0, 1e-9) << "the dropped sample weighs nothing";
  const std::string text = summary_text(tel);
  EXPECT_NE(text.find("intel-rapl:0/energy_uj went back from 5000000000 to 1000000000 uJ at 1.0 s, far from its range "
                      "of 262143328850 uJ: not a wrap, that sample's power is dropped"),
            std::string::npos)
      << text;
}

// A sensor that starts failing (EIO) during the run: said once, left out of
// the maximum, and the package it stands for has no temperature while it
// fails rather than its cores' hottest.
TEST(Sensors, SensorThatFailsDuringTheRun) {
  Tree t("intel-2s");
  const std::string pkg1 = "sys/class/hwmon/hwmon2/";
  t.write(pkg1 + "temp1_input", "70000"); // Package id 1
  t.write(pkg1 + "temp2_input", "67000"); // Core 0 of package 1: CPUs 2, 6
  t.write(pkg1 + "temp6_input", "66000"); // Core 4: CPU 3
  auto failing = std::make_shared<std::atomic<bool>>(false);
  Root root = t.root();
  const ReadHook eio = kernel_reads(4096, {"hwmon2/temp1_input"});
  const ReadHook plain = kernel_reads(4096);
  root.set_read_hook([=](const std::string& path, int fd, char* buf, size_t n, long long at) {
    return (failing->load() ? eio : plain)(path, fd, buf, n, at);
  });
  Telemetry tel(root, {});
  tel.sample(0);
  tel.sample(1);
  EXPECT_DOUBLE_EQ(tel.samples().back().package_temp_c.at(1), 70.0);
  failing->store(true);
  t.write(pkg1 + "temp2_input", "68000");
  tel.sample(2);
  tel.sample(3);
  const Sample& s = tel.samples().back();
  EXPECT_EQ(s.package_temp_c.count(1), 0u) << "not the cores' 68 C";
  EXPECT_DOUBLE_EQ(s.package_temp_c.at(0), 40.0);
  EXPECT_FLOAT_EQ(s.temp_c[2], 68.0f) << "the cores' own sensors still read";
  const auto row = sample_json(tel, s);
  ASSERT_EQ(row["packages"].size(), 2u);
  EXPECT_TRUE(row["packages"][1]["temp_c"].is_null()) << row["packages"];
  const auto temps = tel.package_temperatures();
  ASSERT_EQ(temps.size(), 2u);
  EXPECT_DOUBLE_EQ(temps[1].max_temp_c, 70.0);
  const auto h = tel.hottest_now();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->sensor, "Core 0") << "the failed sensor's last value is not the hottest";
  size_t said = 0;
  for (const std::string& w : tel.warnings())
    if (w.find("Package id 1") != std::string::npos) {
      ++said;
      EXPECT_NE(w.find("stopped answering at 2.0 s: left out from then on, package 1's temperature unknown"),
                std::string::npos)
          << w;
    }
  EXPECT_EQ(said, 1u);
}

// Genoa: k10temp shows the CCDs present as Tccd(i+1) of their physical
// index; the Nth of them is the package's Nth L3 (by cache id), so each CPU
// shows its CCD's temperature, not Tctl.
TEST(Sensors, GenoaCcdsTiedToTheirL3) {
  Tree t("genoa-1s");
  Telemetry tel(t.root(), {});
  EXPECT_EQ(source(tel, "temperatures").reason, "k10temp: 5 sensors");
  EXPECT_EQ(source(tel, "energy").reason, "energy of 1 packages");
  tel.sample(0);
  t.write("sys/class/hwmon/hwmon0/temp7_input", "71000"); // Tccd5: the third CCD present, CPUs 4, 5, 12, 13
  t.write("sys/class/hwmon/hwmon0/temp9_input", "60000"); // Tccd7 reads what Tctl reads
  tel.sample(1);
  const Sample& s = tel.samples().back();
  // Tccd1 50, Tccd3 51, Tccd5 71, Tccd7 60; CPU c's CCD is (c % 8) / 2.
  const float ccd[] = {50, 51, 71, 60};
  for (unsigned cpu = 0; cpu < 16; ++cpu) EXPECT_FLOAT_EQ(s.temp_c[cpu], ccd[(cpu % 8) / 2]) << "CPU " << cpu;
  EXPECT_DOUBLE_EQ(s.package_temp_c.at(0), 71.0);
  // A core under screen sees its own CCD's sensor only.
  Window w;
  w.open(0, 1, {0, 8});
  tel.on_sample([&](const Telemetry& from, const Sample& x) { w.add(from, x); });
  tel.sample(2);
  const auto seen = w.close(tel);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->sensor, "Tctl") << "Tctl (60 C) still covers the package";
  w.open(0, 16, {4, 12});
  tel.sample(3);
  EXPECT_EQ(w.close(tel)->sensor, "Tccd5");
  // The series names the CCDs and gives each CPU its CCD's sensor.
  const std::map<unsigned, kxstress::CpuWork> work;
  kxstress::SeriesPoint p;
  p.telemetry = &tel;
  p.sample = &tel.samples().back();
  p.before = &*tel.baseline();
  p.work_before = p.work_now = &work;
  const auto line = kxstress::series_line({4, 6}, p);
  EXPECT_EQ(line["cpus"][0]["sensor"], "Tccd5");
  EXPECT_EQ(line["cpus"][1]["sensor"], "Tccd7") << "its CCD's sensor, not Tctl at the same 60 C";
  ASSERT_EQ(line["packages"].size(), 1u);
  EXPECT_EQ(line["packages"][0]["ccds"].size(), 4u);
  EXPECT_EQ(line["packages"][0]["ccds"][2]["sensor"], "Tccd5");
  EXPECT_EQ(line["packages"][0]["ccds"][2]["temp_c"], 71.0);
  EXPECT_TRUE(line["packages"][0]["dram_watts"].is_null()) << "AMD has no dram domain";
}

// Where the L3s do not divide among the CCD sensors (here the last two
// CCDs' CPUs under one L3) every CPU keeps Tctl, with a warning.
TEST(Sensors, CcdsThatDoNotMatchTheL3sKeepTctl) {
  Tree t("genoa-1s");
  for (unsigned cpu : {4, 5, 6, 7, 12, 13, 14, 15})
    t.write("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cache/index3/shared_cpu_list", "4-7,12-15");
  Telemetry tel(t.root(), {});
  tel.sample(0);
  tel.sample(1);
  for (float c : tel.samples().back().temp_c) EXPECT_FLOAT_EQ(c, 60.0f);
  ASSERT_FALSE(tel.warnings().empty());
  EXPECT_EQ(tel.warnings().back(), "hwmon: k10temp of package 0 has 4 CCD sensors for 3 L3 caches: its CPUs show Tctl");
}

// Xeon: the dram subzone of each package is its memory's power; the report
// and the summary give it beside the package's.
TEST(Sensors, RaplDramIsThePackagesMemoryPower) {
  Tree t("intel-2s");
  const std::string dram1 = "sys/class/powercap/intel-rapl:1:0/energy_uj";
  t.write(dram1, std::to_string(65712999613 - 1000000)); // 1 J below its range
  Telemetry tel(t.root(), {});
  EXPECT_EQ(source(tel, "energy").reason, "energy of 2 packages and 2 of their memory (dram)");
  tel.sample(0);
  t.write("sys/class/powercap/intel-rapl:0/energy_uj", std::to_string(1000000 + 200000000)); // 100 W over 2 s
  t.write("sys/class/powercap/intel-rapl:0:0/energy_uj", std::to_string(500000 + 30000000)); // 15 W
  t.write(dram1, "8000000");                                                                 // wrapped: 9 J
  tel.sample(2);
  const Sample& s = tel.samples().back();
  EXPECT_NEAR(s.package_watts.at(0), 100.0, 1e-9);
  EXPECT_NEAR(s.dram_watts.at(0), 15.0, 1e-9);
  EXPECT_NEAR(s.dram_watts.at(1), 4.5, 1e-9);
  const auto j = telemetry_json(tel, nullptr);
  EXPECT_EQ(j["package_power"][0]["dram_mean_watts"], 15.0);
  EXPECT_EQ(j["package_power"][0]["dram_max_watts"], 15.0);
  EXPECT_EQ(j["samples"][0]["packages"][0]["dram_watts"], 15.0);
  EXPECT_NE(summary_text(tel).find("package 0: 100.0 W mean, 100.0 W highest over 2 s; memory 15.0 W mean\n"),
            std::string::npos)
      << summary_text(tel);
}

// Unknown is null, not 0: AMD has no throttle counter, so a sample's new
// throttle events are unknown; Intel's are counted.
TEST(Sensors, SampleCountsOfASourceNotReadAreNull) {
  for (const auto& [tree, throttle] : {std::pair{"epyc-2s", false}, std::pair{"intel-2s", true}}) {
    SCOPED_TRACE(tree);
    Tree t(tree);
    Telemetry tel(t.root(), {});
    tel.sample(0);
    tel.sample(1);
    const auto row = sample_json(tel, tel.samples().back());
    EXPECT_EQ(row["new_throttle"].is_null(), !throttle) << row["new_throttle"];
    EXPECT_EQ(row["new_mce"], 0);
    EXPECT_EQ(row["new_dfr"], 0);
  }
  Tree t(nullptr); // no /proc/interrupts either
  t.write("proc/cpuinfo", "processor\t: 0\n");
  Telemetry tel(t.root(), {0});
  tel.sample(0);
  tel.sample(1);
  const auto row = sample_json(tel, tel.samples().back());
  EXPECT_TRUE(row["new_mce"].is_null() && row["new_dfr"].is_null() && row["new_throttle"].is_null()) << row;
}

// Every EDAC controller and DIMM is listed with its errors, 0 included.
TEST(Sensors, MemoryErrorsListEveryDimm) {
  Tree t("intel-2s");
  Telemetry tel(t.root(), {});
  tel.sample(0);
  t.write("sys/devices/system/edac/mc/mc1/ce_count", "2");
  t.write("sys/devices/system/edac/mc/mc1/dimm1/dimm_ce_count", "2");
  tel.sample(1, true);
  const auto j = telemetry_json(tel, nullptr)["memory_errors"];
  ASSERT_EQ(j.size(), 6u) << j; // two controllers, two DIMMs each
  EXPECT_EQ(j[0], (nlohmann::json{{"controller", "mc0"}, {"dimm", ""}, {"label", ""}, {"ce", 0}, {"ue", 0}}));
  EXPECT_EQ(j[5], (nlohmann::json{{"controller", "mc1"},
                                  {"dimm", "dimm1"},
                                  {"label", "CPU_SrcID#1_MC#0_Chan#1_DIMM#0"},
                                  {"ce", 2},
                                  {"ue", 0}}));
}
