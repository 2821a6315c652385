// kxstress screen: cycle mode, one physical core at a time (see cycle.h).
#pragma once
#include <CLI/CLI.hpp>
#include <string>

namespace kxstress {

struct ScreenArgs {
  std::string cpus = "all", duration = "10s", total, state, json;
  unsigned smt = 1, retests = 3;
  bool heat = false;
};

CLI::App* add_screen_command(CLI::App& app, ScreenArgs& a);
int cmd_screen(const ScreenArgs& a);

} // namespace kxstress
