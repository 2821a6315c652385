// Text for people on stdout and stderr never ends the tool. A closed pipe
// (the reader went away, as with `| head -1`) stops the run quietly and the
// rest of that stream is dropped; any other write error on stdout is kept
// and, once the report is out, ends the tool with exit 3 and its reason.
#pragma once
#include <cstdio>
#include <fmt/format.h>
#include <functional>
#include <utility>

namespace kxstress {

// Runs `print` on `f` (fmt throws on a failed write), then flushes `f`.
// Safe from any thread.
void print_guarded(std::FILE* f, const std::function<void()>& print);

template <class... T> void say(std::FILE* f, fmt::format_string<T...> format, T&&... args) {
  print_guarded(f, [&] { fmt::print(f, format, std::forward<T>(args)...); });
}

// The end of all output: flushes and closes stdout. Returns `code`, or 3
// (after naming the reason on stderr) when writing or closing stdout failed
// and `code` ranks below a resource problem.
int finish_output(int code);

} // namespace kxstress
