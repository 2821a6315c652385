// What screen tells the operator besides the table: the plan before the
// first core, the CPUs to leave out after a bad one, and a state file's
// progress (screen --status).
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "run/screen.h"

namespace kxstress {

struct ScreenPlan {
  size_t cores = 0, threads = 0; // every core and CPU of the screening
  Smt smt = Smt::Each;
  size_t steps = 1; // the most steps of a core's threads (thread_steps)
  size_t checks = 0;
  uint64_t per_core_ms = 0;
  std::vector<CoreResult> judged; // from the state file on resume
  std::vector<PhysicalCore> left;
};
void print_plan(std::FILE* out, const ScreenPlan& p);

// For the cores that went wrong or are suspect, the lists to leave out:
// nothing when every core passed.
void print_exclusion(std::FILE* out, const Machine& m, const std::vector<CoreResult>& cores);

// screen --status: the state file's judged, suspect and left cores, without
// running anything.
Outcome screen_status(const ScreenArgs& a);

} // namespace kxstress
