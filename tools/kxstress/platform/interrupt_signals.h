// The signals that ask kxstress to stop (SIGINT, SIGTERM, SIGHUP), and a
// guard that blocks them on the calling thread. Every thread the tool starts
// is started under the guard, so it inherits the block and only the
// controlling thread takes them (its sleeps are the only ones a signal
// should cut short). On Windows, console events reach a thread of their
// own and the guard does nothing.
#pragma once
#ifndef _WIN32
#  include <signal.h>
#endif

namespace kxstress {

#ifndef _WIN32
sigset_t interrupt_signals();
#endif

class InterruptsBlocked {
public:
  InterruptsBlocked();
  ~InterruptsBlocked();
  InterruptsBlocked(const InterruptsBlocked&) = delete;
  InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

private:
#ifndef _WIN32
  sigset_t saved_;
#endif
};

} // namespace kxstress
