/*
 * Builds the progress text and draws it on a stream. Two functions turn counters and readings into
 * a string; a StatusLine takes such a string and decides how to print it. The width measured once
 * at construction makes that choice: nonzero redraws one line in place, zero prints plain lines
 * spaced by elapsed time. Clearing acts only after a redraw.
 */
#include "report/status_line.h"

#include <fmt/format.h>

#include "base/units.h"
#include "run/console.h"

#ifdef _WIN32
#  define WIN32_LEAN_AND_MEAN
#  include <io.h>
#  include <windows.h>
#else
#  include <sys/ioctl.h>
#  include <unistd.h>
#endif

namespace kxstress {

std::string status_text(double elapsed_seconds, uint64_t duration_ms, unsigned running,
                        std::optional<uint64_t> rounds) {
  // A negative double has no defined conversion to an unsigned integer, so anything not above zero
  // counts as 0.
  const uint64_t elapsed_ms = elapsed_seconds > 0 ? uint64_t(elapsed_seconds * 1000) : 0;
  std::string remaining = "until interrupted";
  if (duration_ms != 0) {
    const uint64_t left = duration_ms > elapsed_ms ? duration_ms - elapsed_ms : 0;
    // Integer division drops the part second: 47900 ms left is formatted as 47000.
    remaining = format_duration_ms(left / 1000 * 1000) + " left";
  }
  return fmt::format("  {:.1f} s, {}, {}{} running", elapsed_seconds, remaining,
                     rounds ? count_of(*rounds, "check round") + ", " : "", count_of(running, "thread"));
}

std::string screen_status_text(const ScreenStatus& s) {
  std::string text =
      fmt::format("  [{}/{}] {}, {} left", s.index, s.total, s.core, format_duration_ms(s.left_ms / 1000 * 1000));
  if (s.clock_mhz) text += fmt::format(", {:.0f} MHz", *s.clock_mhz);
  if (s.temp_c) text += fmt::format(", {:.0f}C", *s.temp_c);
  return text;
}

unsigned terminal_width(std::FILE* f) {
#ifdef _WIN32
  if (!_isatty(_fileno(f))) return 0;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  HANDLE h = GetStdHandle(f == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (GetConsoleScreenBufferInfo(h, &info)) return unsigned(info.srWindow.Right - info.srWindow.Left + 1);
  return 80;
#else
  if (!isatty(fileno(f))) return 0;
  winsize ws{};
  if (ioctl(fileno(f), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
#endif
}

StatusLine::StatusLine(std::FILE* out) : out_(out), width_(terminal_width(out)) {}

void StatusLine::show(const std::string& text, double elapsed_seconds) {
  if (width_ != 0) {
    // One column short of the width: writing the last column wraps on some terminals.
    const size_t room = width_ > 1 ? width_ - 1 : 1;
    const std::string line = text.substr(0, room);
    // Padding to the full room overwrites the tail of a longer line drawn before.
    say(out_, "\r{:<{}}", line, room);
    shown_ = true;
  } else if (elapsed_seconds - last_plain_ >= 10.0) {
    // The mark starts at 0, so the first plain line comes once 10 s have elapsed.
    last_plain_ = elapsed_seconds;
    say(out_, "{}\n", text);
  }
}

void StatusLine::clear() {
  if (!shown_) return;
  const size_t room = width_ > 1 ? width_ - 1 : 1;
  say(out_, "\r{:<{}}\r", "", room);
  shown_ = false;
}

} // namespace kxstress
