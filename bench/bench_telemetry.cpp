// The telemetry sampler's cost: CPU time of one sample of every source, on
// this machine, on the Intel fixture, and on generated server trees of 256 and
// 512 CPUs shaped after the drivers' layouts (two Intel sockets with coretemp
// per package and a sensor per core; two EPYC sockets with k10temp per socket
// and Tccd sensors). At one sample a second the goal is at most 0.1% of one
// CPU, i.e. at most 1 ms of CPU time per sample at 512 CPUs.
//
// On the generated trees every file is a plain file kept open as on a real
// machine: what is measured is the sampler's own work and its system calls.
// A real /proc/interrupts also costs the kernel the time to generate it, and
// a real APERF/MPERF read is a perf group read rather than a file read.
//
// The report's size is measured too: it stays bounded however long the run.
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "telemetry/format.h"
#include "telemetry/telemetry.h"

namespace {

namespace fs = std::filesystem;
using kxstress::telemetry::Root;
using kxstress::telemetry::Telemetry;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// /proc/interrupts of a server: a numbered line per CPU (a device queue each,
// as NVMe and network drivers make them) before the named lines.
std::string server_interrupts(unsigned cpus) {
  std::string header = "     ", text;
  for (unsigned c = 0; c < cpus; ++c) header += "     CPU" + std::to_string(c);
  text = header + "\n";
  auto row = [&](const std::string& name, uint64_t v, const std::string& desc) {
    std::string r = name.size() < 4 ? std::string(4 - name.size(), ' ') + name + ":" : name + ":";
    const std::string n = std::to_string(v);
    for (unsigned c = 0; c < cpus; ++c) r += std::string(11 - n.size(), ' ') + n;
    text += r + "  " + desc + "\n";
  };
  for (unsigned q = 0; q < cpus; ++q)
    row(std::to_string(64 + q), q * 37, " PCI-MSI 524288" + std::to_string(q) + "-edge nvme0q");
  for (const char* name :
       {"NMI", "LOC", "SPU", "PMI", "IWI", "RTR", "RES", "CAL", "TLB", "TRM", "THR", "DFR", "MCE", "MCP"})
    row(name, 342, "  interrupts");
  return text + " ERR:          0\n MIS:          0\n";
}

// Two sockets, cpus/4 cores each, two threads per core (siblings numbered
// after all first threads, as Linux does).
fs::path server_tree(bool intel, unsigned cpus) {
  const fs::path dir = fs::temp_directory_path() /
                       ("kxstress-bench-telemetry-" + std::string(intel ? "intel-" : "amd-") + std::to_string(cpus));
  fs::remove_all(dir);
  const unsigned cores = cpus / 4; // per package
  write(dir / "proc/cpuinfo", "processor\t: 0\nflags\t\t: fpu mce mca apic msr");
  write(dir / "sys/devices/system/cpu/online", "0-" + std::to_string(cpus - 1));
  write(dir / "proc/interrupts", server_interrupts(cpus));
  const fs::path msr = dir / "sys/bus/event_source/devices/msr";
  write(msr / "type", "12");
  write(msr / "events/tsc", "event=0x00");
  write(msr / "events/aperf", "event=0x01");
  write(msr / "events/mperf", "event=0x02");
  write(msr / "fixture/mperf_hz", "2400000000");
  for (unsigned c = 0; c < cpus; ++c) {
    const unsigned first = c % (cpus / 2);
    const fs::path cpu = dir / "sys/devices/system/cpu" / ("cpu" + std::to_string(c));
    write(cpu / "topology/physical_package_id", std::to_string(first / cores));
    write(cpu / "topology/core_id", std::to_string(first % cores));
    write(cpu / "cpufreq/scaling_cur_freq", "2400000");
    if (intel) {
      write(cpu / "thermal_throttle/core_throttle_count", "0");
      write(cpu / "thermal_throttle/package_throttle_count", "0");
    }
    write(msr / "fixture" / ("cpu" + std::to_string(c)), "1000 1000");
  }
  for (unsigned pkg = 0; pkg < 2; ++pkg) {
    const std::string n = std::to_string(pkg);
    fs::path hw;
    if (intel) {
      hw = dir / "sys/devices/platform" / ("coretemp." + n) / "hwmon" / ("hwmon" + n);
      write(hw / "name", "coretemp");
      write(hw / "temp1_label", "Package id " + n);
      write(hw / "temp1_input", "45000");
      for (unsigned core = 0; core < cores; ++core) {
        write(hw / ("temp" + std::to_string(core + 2) + "_label"), "Core " + std::to_string(core));
        write(hw / ("temp" + std::to_string(core + 2) + "_input"), "44000");
      }
      fs::create_directory_symlink("../../../coretemp." + n, hw / "device");
    } else {
      const std::string pci = "0000:00:1" + std::to_string(8 + pkg) + ".3";
      hw = dir / "sys/devices/pci0000:00" / pci / "hwmon" / ("hwmon" + n);
      write(hw / "name", "k10temp");
      write(hw / "temp1_label", "Tctl");
      write(hw / "temp1_input", "55000");
      for (unsigned ccd = 1; ccd <= 8; ++ccd) {
        write(hw / ("temp" + std::to_string(ccd + 2) + "_label"), "Tccd" + std::to_string(ccd));
        write(hw / ("temp" + std::to_string(ccd + 2) + "_input"), "52000");
      }
      fs::create_directory_symlink("../../../" + pci, hw / "device");
    }
    fs::create_directories(dir / "sys/class/hwmon");
    fs::create_directory_symlink(fs::relative(hw, dir / "sys/class/hwmon"), dir / "sys/class/hwmon" / ("hwmon" + n));
    const fs::path zone = dir / "sys/class/powercap" / ("intel-rapl:" + n);
    write(zone / "name", "package-" + n);
    write(zone / "energy_uj", "1000000");
    write(zone / "max_energy_range_uj", "262143328850");
    const fs::path mc = dir / "sys/devices/system/edac/mc" / ("mc" + n);
    write(mc / "ce_count", "0");
    write(mc / "ue_count", "0");
    for (unsigned d = 0; d < 8; ++d) {
      const fs::path dimm = mc / ("dimm" + std::to_string(d));
      write(dimm / "dimm_ce_count", "0");
      write(dimm / "dimm_ue_count", "0");
      write(dimm / "dimm_label", "CPU" + n + "_DIMM_" + std::to_string(d));
    }
  }
  return dir;
}

void sample_loop(benchmark::State& state, const Root& root) {
  Telemetry t(root, {0, 1});
  double seconds = 0;
  t.sample(seconds);
  const double cpu0 = thread_seconds();
  uint64_t n = 0;
  for (auto _ : state) {
    t.sample(seconds += 1);
    ++n;
  }
  const double per_sample = (thread_seconds() - cpu0) / double(n);
  unsigned available = 0;
  for (const auto& s : t.sources()) available += s.available;
  state.counters["sources"] = available;
  state.counters["cpus"] = double(t.cpus().size());
  // At one sample a second: the share of one CPU, in percent (goal <= 0.1).
  state.counters["pct_cpu_1Hz"] = per_sample * 100;
}

void BM_SampleThisMachine(benchmark::State& state) { sample_loop(state, Root("/")); }
BENCHMARK(BM_SampleThisMachine)->Unit(benchmark::kMicrosecond);

void BM_SampleIntelFixture(benchmark::State& state) {
  sample_loop(state, Root(std::string(KXSTRESS_FIXTURES) + "/intel"));
}
BENCHMARK(BM_SampleIntelFixture)->Unit(benchmark::kMicrosecond);

// Arguments: 1 for the Intel shape, 0 for AMD; the CPUs; 1 to keep files open
// as on a real machine, 0 to reopen them every sample as fixture tests do.
void BM_SampleServer(benchmark::State& state) {
  const fs::path dir = server_tree(state.range(0) != 0, unsigned(state.range(1)));
  sample_loop(state, Root(dir.string(), state.range(2) != 0));
  fs::remove_all(dir);
}
BENCHMARK(BM_SampleServer)->ArgsProduct({{1, 0}, {256, 512}, {1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleServer)->Args({1, 512, 0})->Unit(benchmark::kMicrosecond);

// The report's telemetry after a run of `samples` seconds at 512 CPUs: it
// grows until the series is full (600 samples), then no more.
void BM_ReportSize(benchmark::State& state) {
  const fs::path dir = server_tree(true, 512);
  const Root root(dir.string(), true);
  size_t bytes = 0;
  uint64_t taken = 0;
  for (auto _ : state) {
    Telemetry t(root, {});
    for (int64_t s = 0; s <= state.range(0); ++s) t.sample(double(s));
    bytes = kxstress::telemetry::telemetry_json(t, nullptr).dump().size();
    taken = t.samples_taken();
  }
  state.counters["report_MB"] = double(bytes) / 1e6;
  state.counters["samples_taken"] = double(taken);
  fs::remove_all(dir);
}
BENCHMARK(BM_ReportSize)->Arg(600)->Arg(3000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
