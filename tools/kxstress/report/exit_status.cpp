/*
 * Reduces the conditions of a command to one exit code, names its verdict, and lets a failed close
 * of standard output change that code at the very end.
 */
#include "report/exit_status.h"

#include <fmt/format.h>

#include <cstring>

#include "run/console.h"

namespace kxstress {

int exit_code(const Conditions& c) {
  // The order of these tests is the ranking, which is not numeric: failed and interrupted together
  // give 1, hardware errors and a resource problem give 5.
  if (c.usage) return kUsage;
  if (c.failed) return kFailed;
  if (c.hardware_errors) return kHardwareErrors;
  if (c.temperature_limit) return kTemperatureLimit;
  if (c.resource) return kResource;
  if (c.interrupted) return kInterrupted;
  return kPassed;
}

const char* verdict_text(int code) {
  switch (code) {
  case kPassed:
    return "PASSED";
  case kFailed:
    return "FAILED";
  case kUsage:
    return "USAGE ERROR";
  case kHardwareErrors:
    return "HARDWARE ERRORS";
  case kTemperatureLimit:
    return "TEMPERATURE LIMIT";
  case kInterrupted:
    return "INTERRUPTED";
  default:
    return "RESOURCE PROBLEM";
  }
}

int close_output(int code) {
  const int error = close_stdout();
  if (error == 0) return code;
  // Only 0 and 4 give way to 3; a 1 for a wrong answer stays 1 even when its report was lost.
  const int resource = code == kPassed || code == kInterrupted ? kResource : code;
  if (!stdout_error_claimed())
    print_guarded(stderr,
                  [&] { fmt::print(stderr, "kxstress: cannot write to standard output: {}\n", std::strerror(error)); });
  return resource;
}

} // namespace kxstress
