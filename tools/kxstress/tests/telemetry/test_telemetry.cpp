// Telemetry parsers and the per-source readings, over small texts and copies
// of the fixture trees (shaped after an Intel Xeon and an AMD Ryzen) that a
// test then changes as the kernel would.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "telemetry/aperf_mperf.h"
#include "telemetry/format.h"
#include "telemetry/hwmon.h"
#include "telemetry/interrupts.h"
#include "telemetry/powercap.h"
#include "telemetry/sampler.h"
#include "telemetry/telemetry.h"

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
    if (name != nullptr) fs::copy(fs::path(KXSTRESS_FIXTURES) / name, dir, fs::copy_options::recursive);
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

std::string interrupts(const std::string& mce, const std::string& dfr = "") {
  return "           CPU0       CPU1       CPU2       CPU3\n"
         " LOC:   12045011   10032140    9982123   10234115   Local timer interrupts\n"
         " TRM:          0          0          0          0   Thermal event interrupts\n" +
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
  ASSERT_EQ(tel.sources().size(), 7u);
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
  for (const char* name : {"interrupts", "edac", "thermal_throttle", "hwmon", "aperf_mperf", "cpufreq", "powercap"})
    EXPECT_TRUE(source(tel, name).available) << name << ": " << source(tel, name).reason;
  EXPECT_NE(source(tel, "cpufreq").reason.find("not used"), std::string::npos);
  tel.sample(0);
  // The run: CPU 2 takes a machine check; core 0 (CPUs 0 and 2) throttles twice and the
  // package once; DIMM 1 corrects one error and the controller one it cannot place;
  // core 4 heats up; CPU 0 runs at 1.5 times the TSC rate, CPU 1 at half.
  t.write("proc/interrupts", interrupts("0 0 1 0"));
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
  EXPECT_TRUE(source(tel, "hwmon").available) << source(tel, "hwmon").reason;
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
    if (i == 3) t.write("sys/devices/system/cpu/cpu1/thermal_throttle/core_throttle_count", "1");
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
  EXPECT_NE(text.find("warning: CPU 1 was thermally throttled 1 time\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("warning: CPU 0"), std::string::npos) << "CPU 0 neither ran nor throttled:\n" << text;
  EXPECT_EQ(text.find("HARDWARE ERROR"), std::string::npos) << text;
  EXPECT_TRUE(tel.hardware_errors().empty());
}
