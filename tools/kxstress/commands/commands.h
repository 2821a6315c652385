// The commands behind main's command line. Each returns the exit code.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run/judge.h"

namespace kxstress {

// json: "" when no report was asked for, "-" for stdout, else a file.
struct InfoArgs {
  std::string json;
};

struct RunArgs {
  std::string workload = "auto", cpus = "all", duration = "1m", memory = "256M", pattern = "mixed", json;
  std::string verify_interval = "5s";
  bool verify = false;
  unsigned retests = 3;           // with --verify: passes repeated on a CPU after a wrong answer
  std::string prometheus;         // --prometheus FILE, "" for none
  std::optional<double> max_temp; // degrees Celsius: stop the run above it
};

struct VerifyArgs {
  std::string cpus = "all";
  unsigned rounds = 5;
  bool quick = false; // the health check: one round
  std::string json;
  unsigned retests = 3;
  std::vector<Check> checks; // empty: every check this processor has (tests pass their own)
  std::string prometheus;
  std::vector<std::string> only; // --check NAME: these catalogue checks only
  int64_t seed = -1;             // --seed N: every pass from seed N (-1: the rotation)
};

// Cycle mode: one physical core at a time (cycle.h).
struct ScreenArgs {
  std::string cpus = "all", duration = "10s", total, state, json;
  unsigned smt = 1, retests = 3;
  bool heat = false;
  std::string prometheus; // --prometheus FILE, "" for none
};

int cmd_info(const InfoArgs& a);
int cmd_run(const RunArgs& a);
int cmd_verify(const VerifyArgs& a);
int cmd_screen(const ScreenArgs& a);

} // namespace kxstress
