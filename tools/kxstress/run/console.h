// Text for people on stdout and stderr never ends the tool. A closed pipe
// (the reader went away, as with `| head -1`) stops the run quietly and the
// rest of that stream is dropped; any other write error on stdout is kept
// and, once the report is out, ends the tool with exit 3 and its reason.
#pragma once
#include <cstdio>
#include <fmt/format.h>
#include <functional>
#include <string>
#include <utility>

namespace kxstress {

// Runs `print` on `f` (fmt throws on a failed write), then flushes `f`.
// Safe from any thread.
void print_guarded(std::FILE* f, const std::function<void()>& print);

template <class... T> void say(std::FILE* f, fmt::format_string<T...> format, T&&... args) {
  print_guarded(f, [&] { fmt::print(f, format, std::forward<T>(args)...); });
}

// A write to stdout has failed (a closed pipe aside): the run's verdict
// is a resource problem even when the report itself can be written.
bool stdout_failed();

// The first write error on stdout so far, as text ("" for none; a closed
// pipe is none). Whoever names it in a message claims it: close_output
// does not repeat it.
std::string claim_stdout_error();

// The end of all output: flushes and closes stdout (and, on Windows, lets a
// console close proceed). Returns 0 or the first write error on stdout, a
// closed pipe being none.
int close_stdout();

// Whether a message already named the stdout error (claim_stdout_error).
bool stdout_error_claimed();

} // namespace kxstress
