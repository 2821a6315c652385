/*
 * Blocks the stop signals on the calling thread for a guard's lifetime, so a guard must be
 * destroyed on the thread that made it.
 */
#include "platform/interrupt_signals.h"

#ifndef _WIN32
#  include <pthread.h>

#  include <initializer_list>
#endif

namespace kxstress {

#ifdef _WIN32
InterruptsBlocked::InterruptsBlocked() = default;
InterruptsBlocked::~InterruptsBlocked() = default;
#else
sigset_t interrupt_signals() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&s, sig);
  return s;
}

InterruptsBlocked::InterruptsBlocked() {
  const sigset_t s = interrupt_signals();
  pthread_sigmask(SIG_BLOCK, &s, &saved_);
}

// Puts back the whole saved mask instead of unblocking the three signals, so an inner guard leaves
// them blocked for an outer one.
InterruptsBlocked::~InterruptsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
#endif

} // namespace kxstress
