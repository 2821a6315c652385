// Ctrl-C, SIGTERM and SIGHUP (console control events on Windows): the first
// asks the run to stop and report; a second Ctrl-C exits at once with code 4.
// SIGPIPE is ignored: a closed output pipe shows as a write error instead.
#pragma once
#include <string>

#include "platform/interrupt_signals.h" // InterruptsBlocked, for the threads a command starts

namespace kxstress {

// Installs the handlers; the first thing main does, so no signal in start-up
// ends the tool with the default action. Returns "" or the reason it failed.
std::string install_interrupt_handlers();

// A stop was asked: by a signal or console event, or by request_stop().
bool interrupt_requested();

// The tool's own stop (the reader of stdout went away); async-signal-safe.
void request_stop();

// The supervisor of a worker: a second SIGINT or SIGTERM no longer exits at
// once, it is counted; the supervisor ends the worker and still reports.
void interrupts_supervised();
// Signals and console events taken so far.
int interrupt_count();

// Called once the summary and the report are out: a console close (Windows)
// waits for it before letting the system end the process.
void shutdown_complete();

} // namespace kxstress
