// The line that shows a command's progress: redrawn in place on a terminal,
// cut to its width so it never wraps, and cleared before the summary; on
// anything else a plain line now and then.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace kxstress {

// "  12.3 s, 47s left, 3 check rounds, 4 threads running": what matters most
// first, since a narrow terminal cuts the end. The remaining time
// is computed in whole milliseconds, so any duration the parser accepts
// (up to 2^64 - 1 ms) shows without overflow.
std::string status_text(double elapsed_seconds, uint64_t duration_ms, unsigned running, std::optional<uint64_t> rounds);

// While screen runs: "  [3/16] core 2, 1m20s left, 4210 MHz, 71C": the
// core under test, the time left of the whole screening (at least: retests
// add to it), then that core's clock and temperature, each omitted when the
// telemetry has no value for it.
struct ScreenStatus {
  size_t index = 0, total = 0; // the core under test, from 1, of the cores screened
  std::string core;            // "core 2", or "CPU 7" for a CPU of no known core
  uint64_t left_ms = 0;
  std::optional<double> clock_mhz, temp_c;
};
std::string screen_status_text(const ScreenStatus& s);

// Columns of the terminal behind `f`; 0 when it is not a terminal.
unsigned terminal_width(std::FILE* f);

class StatusLine {
public:
  explicit StatusLine(std::FILE* out);
  bool on_terminal() const { return width_ != 0; }
  // On a terminal: redraws the line. Elsewhere: prints it every 10 s of
  // `elapsed_seconds`.
  void show(const std::string& text, double elapsed_seconds);
  // Leaves the terminal's line empty, ready for the summary.
  void clear();

private:
  std::FILE* out_;
  unsigned width_;
  bool shown_ = false;
  double last_plain_ = 0;
};

} // namespace kxstress
