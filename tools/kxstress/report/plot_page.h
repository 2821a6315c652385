// kxstress plot's page: a series (report/series.h) and, when given, the
// report of the same command, drawn as one self-contained HTML file. Inline
// SVG and CSS only: no script, no font, no image, nothing fetched, so it
// opens the same from a USB stick, a ticket or a browser with no network.
#pragma once
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kxstress {

// Buckets kept per CPU and curve: a longer series is thinned into this many,
// each drawn as its lowest and highest value (at most twice as many points).
inline constexpr size_t kPlotBuckets = 1000;

struct PlotInput {
  std::string_view series; // the series file's text: JSON lines, its header first
  nlohmann::json report;   // null when none was given
};

// Past this many CPUs each metric is a heat map (CPU by time) beside a band
// of the lowest, median and highest CPU; up to it, a curve per CPU.
inline constexpr size_t kHeatMapCpus = 32;
// The heat map's time columns, at most.
inline constexpr size_t kHeatColumns = 240;

// The page, or "" with `error` set (a series without its header, a line
// that is not JSON, a report of another host).
std::string plot_page(const PlotInput& in, std::string& error);

// The same from a series read line by line, once, in bounded memory:
// `next` gives the next line and whether it was the last, cut short (no
// newline); false at the end.
using NextLine = std::function<bool(std::string& line, bool& last)>;
std::string plot_page(const NextLine& next, const nlohmann::json& report, std::string& error);

// Text and attribute values as HTML takes them.
std::string html_escape(std::string_view text);

} // namespace kxstress
