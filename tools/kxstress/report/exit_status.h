// Exit codes, as documented in kxstress(1), and the order in which they win
// when several conditions hold at once.
#pragma once

namespace kxstress {

enum Exit : int {
  kPassed = 0,
  kFailed = 1, // a wrong answer or a run error
  kUsage = 2,
  kResource = 3, // memory, pinning, a thread, the report file, no CPUs
  kInterrupted = 4,
  kHardwareErrors = 5,  // the machine reported errors during the run
  kTemperatureLimit = 6 // stopped at --max-temp
};

// Everything that went wrong in one command; several may hold.
struct Conditions {
  bool usage = false;
  bool failed = false;
  bool hardware_errors = false;
  bool temperature_limit = false;
  bool resource = false;
  bool interrupted = false;
};

// Highest first: 2, 1, 5, 6, 3, 4, then 0. A wrong answer outranks
// everything but a usage error: a report that could not be written or an
// interrupt must never hide a bad core.
int exit_code(const Conditions& c);

// "PASSED", "FAILED", "HARDWARE ERRORS", "TEMPERATURE LIMIT",
// "RESOURCE PROBLEM", "INTERRUPTED" (and "USAGE ERROR" for 2).
const char* verdict_text(int code);

// The end of all output: closes stdout and returns `code`, or 3 (after
// naming the reason on stderr) when writing or closing stdout failed and
// `code` ranks below a resource problem.
int close_output(int code);

} // namespace kxstress
