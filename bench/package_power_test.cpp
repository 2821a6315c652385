// The bench's package power on recorded trees: a RAPL package zone that
// wraps inside the window (the amd tree sits just below its range), the
// amd_energy driver's two sockets summed (epyc-2s), and a machine with no
// counter, which says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "package_power.h"

namespace fs = std::filesystem;

namespace {

struct Tree {
  explicit Tree(const char* name) {
    dir = fs::temp_directory_path() / ("kx-package-power-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::copy(fs::path(KXSTRESS_FIXTURES) / name, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  ~Tree() { fs::remove_all(dir); }
  void write(const std::string& rel, const std::string& text) const { std::ofstream(dir / rel) << text << "\n"; }
  kxstress::telemetry::Root root() const { return kxstress::telemetry::Root(dir.string()); }
  fs::path dir;
};

TEST(PackagePower, RaplZoneAcrossItsWrap) {
  Tree t("amd"); // package-0 at 65532000000 of a 65532610987 µJ range
  PackagePower p(t.root());
  ASSERT_TRUE(p.readable()) << p.source();
  p.begin();
  // 610987 µJ to the wrap and 89013 past it: 700000 µJ over 2 s.
  t.write("sys/class/powercap/intel-rapl:0/energy_uj", "89013");
  EXPECT_NEAR(p.watts(2.0), 0.35, 1e-9);
  // A second window starts from where the first ended.
  p.begin();
  t.write("sys/class/powercap/intel-rapl:0/energy_uj", "1089013");
  EXPECT_NEAR(p.watts(0.5), 2.0, 1e-9);
}

TEST(PackagePower, AmdEnergySocketsAddUp) {
  Tree t("epyc-2s"); // Esocket0 50000000, Esocket1 50000001; the cores' counters are not the package's
  PackagePower p(t.root());
  ASSERT_TRUE(p.readable()) << p.source();
  p.begin();
  t.write("sys/class/hwmon/hwmon3/energy9_input", "170000000");  // +120 J
  t.write("sys/class/hwmon/hwmon3/energy10_input", "130000001"); // +80 J
  t.write("sys/class/hwmon/hwmon3/energy1_input", "99000000");   // a core: ignored
  EXPECT_NEAR(p.watts(1.0), 200.0, 1e-9);
}

TEST(PackagePower, NoCounterSaysWhy) {
  Tree t("amd");
  fs::remove_all(t.dir / "sys/class/powercap");
  PackagePower p(t.root());
  EXPECT_FALSE(p.readable());
  EXPECT_FALSE(p.source().empty());
  p.begin();
  EXPECT_LT(p.watts(1.0), 0);
}

} // namespace
