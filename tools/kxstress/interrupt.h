// Ctrl-C and SIGTERM (console control events on Windows): the first asks the
// run to stop and report; a second Ctrl-C exits at once with code 4.
#pragma once

namespace kxstress {

void install_interrupt_handlers();
bool interrupt_requested();

} // namespace kxstress
