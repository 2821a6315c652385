// What a run reports: the table on the terminal and the JSON document.
#pragma once
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "machine.h"
#include "stress.h"

namespace kxstress {

// Exit codes, as documented in kxstress(1).
enum Exit : int { kPassed = 0, kFailed = 1, kUsage = 2, kResource = 3, kInterrupted = 4 };

// A verification failure or a run error outranks an interrupt.
int exit_code_of(const RunOutcome& o);

void print_summary(std::FILE* out, const Machine& m, const RunOutcome& o, const char* command);

struct ReportContext {
  std::string command;  // "run" or "verify"
  std::string workload; // as given
  uint64_t duration_ms = 0;
  uint64_t memory_bytes = 0;
  std::string pattern;
  bool verify = false;
};

nlohmann::json json_report(const Machine& m, const RunOutcome& o, const ReportContext& ctx);

nlohmann::json json_machine(const Machine& m);

} // namespace kxstress
