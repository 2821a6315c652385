// The telemetry sampler's cost: CPU time of one sample of every source, on
// this machine, on the Intel fixture and on a generated 64-CPU tree of the
// same shape. At one sample a second the goal is at most 0.1% of one CPU,
// i.e. at most 1 ms of CPU time per sample.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "telemetry/telemetry.h"

namespace {

namespace fs = std::filesystem;
using kxstress::telemetry::Root;
using kxstress::telemetry::Telemetry;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}

// A machine of `cpus` logical CPUs, two per core, with every source present.
fs::path generated_tree(unsigned cpus) {
  const fs::path dir = fs::temp_directory_path() / ("kxstress-bench-telemetry-" + std::to_string(cpus));
  fs::remove_all(dir);
  fs::copy(fs::path(KXSTRESS_FIXTURES) / "intel", dir, fs::copy_options::recursive);
  std::string header = "     ", mce = " MCE:", mcp = " MCP:", trm = " TRM:";
  for (unsigned c = 0; c < cpus; ++c) {
    header += "     CPU" + std::to_string(c);
    mce += "          0";
    mcp += "        342";
    trm += "          0";
    const fs::path cpu = dir / "sys/devices/system/cpu" / ("cpu" + std::to_string(c));
    write(cpu / "topology/physical_package_id", "0");
    write(cpu / "topology/core_id", std::to_string(c % (cpus / 2)));
    write(cpu / "thermal_throttle/core_throttle_count", "0");
    write(cpu / "thermal_throttle/package_throttle_count", "0");
    write(cpu / "cpufreq/scaling_cur_freq", "2100000");
    write(dir / "sys/bus/event_source/devices/msr/fixture" / ("cpu" + std::to_string(c)), "1000 1000");
  }
  const fs::path hwmon = dir / "sys/class/hwmon/hwmon2";
  for (unsigned core = 0; core < cpus / 2; ++core) {
    write(hwmon / ("temp" + std::to_string(core + 2) + "_label"), "Core " + std::to_string(core));
    write(hwmon / ("temp" + std::to_string(core + 2) + "_input"), "45000");
  }
  write(dir / "proc/interrupts", header + "\n" + trm + "   Thermal event interrupts\n" + mce +
                                     "   Machine check exceptions\n" + mcp + "   Machine check polls\n");
  return dir;
}

void sample_loop(benchmark::State& state, const Root& root) {
  Telemetry t(root, {0, 1});
  double seconds = 0;
  t.sample(seconds);
  for (auto _ : state) t.sample(seconds += 1);
  unsigned available = 0;
  for (const auto& s : t.sources()) available += s.available;
  state.counters["sources"] = available;
  state.counters["cpus"] = double(t.cpus().size());
}

void BM_SampleThisMachine(benchmark::State& state) { sample_loop(state, Root("/")); }
BENCHMARK(BM_SampleThisMachine)->Unit(benchmark::kMicrosecond);

void BM_SampleIntelFixture(benchmark::State& state) {
  sample_loop(state, Root(std::string(KXSTRESS_FIXTURES) + "/intel"));
}
BENCHMARK(BM_SampleIntelFixture)->Unit(benchmark::kMicrosecond);

// Files kept open as on a real machine (second argument 1), or reopened every
// sample as in the fixture tests (0). The APERF/MPERF counts are fixture files
// here, opened every sample: dearer than the perf read a real machine does.
void BM_SampleGenerated(benchmark::State& state) {
  const fs::path dir = generated_tree(unsigned(state.range(0)));
  sample_loop(state, Root(dir.string(), state.range(1) != 0));
  fs::remove_all(dir);
}
BENCHMARK(BM_SampleGenerated)->ArgsProduct({{4, 64, 256}, {0, 1}})->Unit(benchmark::kMicrosecond);

} // namespace
