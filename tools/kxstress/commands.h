// The commands behind main's command line. Each returns the exit code.
#pragma once
#include <cstdint>
#include <string>

#include "screening.h"

namespace kxstress {

// json: "" when no report was asked for, "-" for stdout, else a file.
struct InfoArgs {
  std::string json;
};

struct RunArgs {
  std::string workload = "auto", cpus = "all", duration = "1m", memory = "256M", pattern = "mixed", json;
  std::string verify_interval = "5s";
  bool verify = false;
  std::string prometheus; // --prometheus FILE, "" for none
};

struct VerifyArgs {
  std::string cpus = "all";
  unsigned rounds = 5;
  bool quick = false; // the health check: one round
  std::string json;
  std::string prometheus;
  AnswerFn answer = library_answer; // tests pass their own
};

int cmd_info(const InfoArgs& a);
int cmd_run(const RunArgs& a);
int cmd_verify(const VerifyArgs& a);

} // namespace kxstress
