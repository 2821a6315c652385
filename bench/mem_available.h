// MemAvailable from /proc/meminfo in bytes (0 if unreadable): what the
// all-CPU memory benchmarks size their total from.
#pragma once
#include <cstdint>
#include <fstream>
#include <string>

inline uint64_t mem_available() {
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("MemAvailable:", 0) == 0) return std::stoull(line.substr(13)) * 1024;
  return 0;
}
