// The command line: parses argv with the command table and runs the command.
#pragma once
#include <string>

namespace kxstress {

// Returns the command's exit code. `command` is the command's name for the
// verdict line, left empty for --help and --version, which end without one;
// `json_on_stdout` tells main where the verdict line goes.
int run_command_line(int argc, char** argv, std::string& command, bool& json_on_stdout);

} // namespace kxstress
