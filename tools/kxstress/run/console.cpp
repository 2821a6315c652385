#include "run/console.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <system_error>

#ifdef _WIN32
#  include <io.h>
#else
#  include <unistd.h>
#endif

#include "run/interrupt.h"

namespace kxstress {
namespace {

std::atomic<int> stdout_error{0}; // the first errno of a failed write to stdout, EPIPE aside
std::atomic<bool> stdout_gone{false};
std::atomic<bool> stdout_claimed{false}; // its error was named already

// The reader of `fd` went away: later output to it goes nowhere, quietly.
void drop_rest_of(std::FILE* f) {
  std::fflush(f); // lets go of what is buffered (it fails again, harmlessly)
#ifdef _WIN32
  const int null = _open("NUL", _O_WRONLY);
  if (null >= 0) _dup2(null, _fileno(f)), _close(null);
#else
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) dup2(null, fileno(f)), close(null);
#endif
  std::clearerr(f);
}

void note_failure(std::FILE* f, int error) {
  if (error == EPIPE) {
    if (f == stdout) stdout_gone.store(true);
    drop_rest_of(f);
    request_stop();
    return;
  }
  int none = 0;
  if (f == stdout) stdout_error.compare_exchange_strong(none, error != 0 ? error : EIO);
  std::clearerr(f);
}

} // namespace

void print_guarded(std::FILE* f, const std::function<void()>& print) {
  try {
    errno = 0;
    print();
    if (std::fflush(f) != 0 || std::ferror(f)) note_failure(f, errno);
  } catch (const std::system_error& e) {
    note_failure(f, e.code().value());
  } catch (const std::exception&) { // a formatting fault: nothing to add to the output
  }
}

bool stdout_failed() { return stdout_error.load() != 0; }

std::string claim_stdout_error() {
  const int error = stdout_error.load();
  if (error == 0) return {};
  stdout_claimed.store(true);
  return std::strerror(error);
}

int close_stdout() {
  errno = 0;
  std::cout.flush(); // the report with --json - goes through std::cout
  int error = (std::fflush(stdout) != 0 || std::ferror(stdout)) ? (errno != 0 ? errno : EIO) : 0;
  if (error == 0 && !std::cout) error = EIO;
  if (std::fclose(stdout) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  shutdown_complete();
  if (error == EPIPE || stdout_gone.load()) error = 0;
  if (error == 0) error = stdout_error.load();
  return error;
}

bool stdout_error_claimed() { return stdout_claimed.load(); }

} // namespace kxstress
