// Throughput compared check by check. CPUs of one run may run different
// mixes of checks (the rotation, a CPU short of its time), and one check's
// results per second can be four hundred times another's: a CPU is only
// ever compared with the others on the same check.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "run/stress.h"

namespace kxstress {

struct CheckRate {
  std::string check;
  size_t cpus = 0;   // CPUs with a timed pass of it
  double median = 0; // the median CPU's rate: results a second (bytes for memory)
  unsigned slowest = 0, fastest = 0;
  double slowest_ratio = 0, fastest_ratio = 0; // to the median
};

// One entry per check that some CPU timed, in name order.
std::vector<CheckRate> rates_by_check(const std::vector<ThreadResult>& threads);

// The table (kxstress run and verify --verbose, screen): a line per check.
void print_rates_by_check(std::FILE* out, const std::vector<CheckRate>& rates);

// The warnings about CPUs as one line each, naming them all: short of their
// time (another process shares them), or slower than their peers.
void print_cpu_warnings(std::FILE* out, const std::vector<ThreadResult>& threads);

} // namespace kxstress
