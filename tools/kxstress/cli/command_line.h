// The command line: parses argv with the command table and runs the command.
#pragma once
#include "report/outcome.h"

namespace kxstress {

// Returns the command's outcome. Its command name is empty for --help and
// --version, which end without a verdict line; `json_on_stdout` tells main
// where the verdict line goes.
Outcome run_command_line(int argc, char** argv, bool& json_on_stdout);

} // namespace kxstress
