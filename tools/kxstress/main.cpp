// kxstress: stress and screening tool over the kx library. The command
// line is in cli/, each command in commands/; main only frames them.
#include <string>

#include "cli/command_line.h"
#include "report/exit_status.h"
#include "report/verdict_line.h"
#include "run/console.h"
#include "run/interrupt.h"

// Every command ends with the one-line verdict, printed here once its exit
// code is known, before the output is closed.
int main(int argc, char** argv) {
  using namespace kxstress;
  // First of all: from here on a signal asks for a stop instead of killing.
  if (const std::string error = install_interrupt_handlers(); !error.empty()) {
    say(stderr, "kxstress: {}\n", error);
    say(stdout, "{}\n", fleet::verdict_line(kResource, error));
    return close_output(kResource);
  }
  bool json_on_stdout = false;
  const Outcome o = run_command_line(argc, argv, json_on_stdout);
  if (!o.command.empty()) say(json_on_stdout ? stderr : stdout, "{}\n", verdict_line(o));
  return close_output(o.exit_code());
}
