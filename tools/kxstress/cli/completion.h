// Shell completion made from the command table itself (CLI11 emits none),
// so that it never lists an option the program lacks or misses one it has:
// `kxstress completion bash|zsh` prints the script that the Debian package
// installs, and that a user may source.
#pragma once
#include <CLI/CLI.hpp>
#include <map>
#include <string>
#include <vector>

namespace kxstress {

// Words an option's value may take, by its type name (WORKLOAD, MODE, ...).
using ValueWords = std::map<std::string, std::vector<std::string>>;

// The script for `shell` ("bash" or "zsh"); "" for another shell.
std::string completion_script(const CLI::App& app, const std::string& shell, const ValueWords& values);

} // namespace kxstress
