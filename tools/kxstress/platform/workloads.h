// The library's five runs as the tool's workloads.
#pragma once
#include <kx.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kxstress {

enum class Workload { Generic, Sse2, Avx, Avx2, Avx512 };

struct WorkloadInfo {
  Workload id;
  const char* name; // as on the command line
  KX_IsaLevel level;
  KX_RunFn run;
  bool vector; // a vector run: known-answer checks apply
};

const std::vector<WorkloadInfo>& all_workloads();
const WorkloadInfo& info(Workload w);

// The workloads this machine can run, in level order.
std::vector<Workload> supported_workloads();

// "auto" (the widest supported run), "all" (every supported run, rotated),
// or one name. Fails with a one-line reason for an unknown or unsupported one.
struct Selection {
  std::vector<Workload> rotation; // one entry unless "all"
};
std::optional<Selection> select_workloads(std::string_view name, const std::vector<Workload>& supported,
                                          std::string& error);

// Appends a name to a comma-separated list.
void append_name(std::string& list, const char* name);

// Memory patterns of the generic run.
std::optional<uint32_t> pattern_mode(std::string_view name);
const char* pattern_name(uint32_t mode);

} // namespace kxstress
