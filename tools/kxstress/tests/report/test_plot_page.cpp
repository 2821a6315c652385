#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>

#include "report/plot_page.h"

namespace kxstress {
namespace {

// A series of `samples` lines over CPUs 0-2 at 1 Hz: 50 C everywhere, except
// what `temp` says for a CPU and sample. `machine_mce` gives each line's
// broadcast machine checks.
std::string series(
    size_t samples, const std::function<double(unsigned, size_t)>& temp,
    const std::function<unsigned(size_t)>& machine_mce = [](size_t) { return 0u; }) {
  std::string s = R"({"schema":"kxstress-series","version":1,"command":"run","host":"h","started_at":"",)"
                  R"("cpus":[0,1,2],"clock_source":null,"sources":{},"machine":{}})"
                  "\n";
  for (size_t i = 0; i < samples; ++i) {
    s += fmt::format(R"({{"t":{},"time":"","clock_source":null,"machine_events":{{"mce":{}}},"cpus":[)", double(i + 1),
                     machine_mce(i));
    for (unsigned c = 0; c < 3; ++c)
      s += fmt::format(R"({}{{"cpu":{},"temp_c":{},"clock_mhz":3000,"results_per_s":null,"gb_per_s":null}})",
                       c ? "," : "", c, temp(c, i));
    s += "]}\n";
  }
  return s;
}

// The value of attribute `name` in the tag holding id="element_id" ("" if
// none). Plain string search: GCC 12's std::regex warns falsely under the
// sanitizers.
std::string attribute(const std::string& page, const std::string& element_id, const std::string& name) {
  const size_t at = page.find("id=\"" + element_id + "\"");
  if (at == std::string::npos) return "";
  const size_t end = page.find('>', at);
  const std::string key = " " + name + "=\"";
  const size_t v = page.find(key, at);
  if (v == std::string::npos || v > end) return "";
  const size_t from = v + key.size();
  return page.substr(from, page.find('"', from) - from);
}

// The most points any one polyline of the page holds.
size_t most_points(const std::string& page) {
  size_t most = 0;
  const std::string key = "points=\"";
  for (size_t at = page.find(key); at != std::string::npos; at = page.find(key, at + 1)) {
    const size_t from = at + key.size();
    const std::string pts = page.substr(from, page.find('"', from) - from);
    most = std::max<size_t>(most, 1 + std::count(pts.begin(), pts.end(), ' '));
  }
  return most;
}

// A long series is drawn with a bounded number of points per CPU, yet its
// one-sample spike and dip are still the curve's peak and floor.
TEST(PlotPage, LongSeriesIsThinnedWithoutHidingASpike) {
  const struct {
    const char* what;
    size_t samples;
    size_t spike_at, dip_at; // samples: CPU 1 reads 97.25 C at the first, CPU 2 12.5 C at the second
  } cases[] = {
      {"short: drawn whole", 900, 400, 401},
      {"long: spike in the middle", 20000, 12345, 7777},
      {"long: spike first, dip last", 20000, 0, 19999},
      {"longer", 60000, 59998, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = series(c.samples, [&](unsigned cpu, size_t i) {
      if (cpu == 1 && i == c.spike_at) return 97.25;
      if (cpu == 2 && i == c.dip_at) return 12.5;
      return 50.0 + double(i % 7) / 8; // a small wobble that averaging would keep
    });
    std::string error;
    const std::string page = plot_page({text, nullptr}, error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(attribute(page, "plot-temp", "data-highest"), "97.25");
    EXPECT_EQ(attribute(page, "plot-temp", "data-lowest"), "12.5");
    EXPECT_LE(most_points(page), 2000u);
    // Buckets double in length until fewer than 1000 hold the series.
    uint64_t stride = 1;
    while ((c.samples + stride - 1) / stride >= 1000) stride *= 2;
    if (stride == 1) {
      EXPECT_EQ(page.find("id=\"thinned\""), std::string::npos);
      EXPECT_EQ(most_points(page), c.samples) << "a short series is drawn whole";
    } else {
      EXPECT_EQ(attribute(page, "thinned", "data-stride"), std::to_string(stride));
      EXPECT_NE(page.find(fmt::format("highest value of every {} samples", stride)), std::string::npos);
      EXPECT_LT(page.size(), 600000u) << "3 CPUs, 2 drawn metrics";
    }
  }
}

// A broadcast machine check is shown once, as the machine's, from the report
// when one is given (the whole run), else from the series.
TEST(PlotPage, BroadcastMachineCheckIsAMachineEvent) {
  const auto flat = [](unsigned, size_t) { return 50.0; };
  const auto one_at_3 = [](size_t i) { return i == 3 ? 1u : 0u; };
  nlohmann::json report = {{"host", {{"hostname", "h"}}},
                           {"hardware_errors",
                            {{{"kind", "mce"}, {"cpu", nullptr}, {"broadcast", true}, {"count", 2}},
                             {{"kind", "mce"}, {"cpu", 1}, {"broadcast", false}, {"count", 5}}}}};
  nlohmann::json clean = {{"host", {{"hostname", "h"}}}, {"hardware_errors", nlohmann::json::array()}};
  const struct {
    const char* what;
    std::string text;
    nlohmann::json report;
    const char* mce; // "" for none shown
  } cases[] = {
      {"none", series(10, flat), nullptr, ""},
      {"in the series", series(10, flat, one_at_3), nullptr, "1"},
      {"in the report", series(10, flat, one_at_3), report, "2"},
      {"a clean report", series(10, flat), clean, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    const std::string page = plot_page({c.text, c.report}, error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(attribute(page, "machine-events", "data-mce"), c.mce);
    if (*c.mce) {
      EXPECT_NE(page.find(fmt::format("Machine event: {} machine-check exception", c.mce)), std::string::npos);
    }
  }
}

} // namespace
} // namespace kxstress
