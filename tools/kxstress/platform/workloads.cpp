/*
 * Ties the workload names of the command line to the library's levels and run functions through
 * one static table, and the generic run's memory patterns to their numbers.
 */
#include "platform/workloads.h"

#include <fmt/format.h>

namespace kxstress {

const std::vector<WorkloadInfo>& all_workloads() {
  // Rows must stay in the order of the Workload enum, because info() uses the enum value as the
  // index. supported_workloads() keeps this order too, which is what makes its last entry the
  // widest.
  static const std::vector<WorkloadInfo> table = {
      {Workload::Generic, "generic", KX_Generic, KX_Run_Generic, false},
      {Workload::Sse2, "sse2", KX_Sse2, KX_Run_SSE2, true},
      {Workload::Avx, "avx", KX_Avx, KX_Run_AVX, true},
      {Workload::Avx2, "avx2", KX_Avx2, KX_Run_AVX2, true},
      {Workload::Avx512, "avx512", KX_Avx512, KX_Run_AVX512, true},
  };
  return table;
}

const WorkloadInfo& info(Workload w) { return all_workloads()[static_cast<size_t>(w)]; }

std::vector<Workload> supported_workloads() {
  std::vector<Workload> out;
  for (const auto& w : all_workloads())
    if (KX_QueryCapabilities(w.level) == 1) out.push_back(w.id);
  return out;
}

std::optional<Selection> select_workloads(std::string_view name, const std::vector<Workload>& supported,
                                          std::string& error) {
  // `supported` must not be empty here, as back() needs an element. With generic, sse2 and avx
  // supported, "auto" gives avx.
  if (name == "auto") return Selection{{supported.back()}};
  if (name == "all") return Selection{supported};
  for (const auto& w : all_workloads())
    if (name == w.name) {
      for (Workload s : supported)
        if (s == w.id) return Selection{{w.id}};
      error = fmt::format("workload '{}' is not supported on this machine (see kxstress info)", name);
      return std::nullopt;
    }
  error = fmt::format("unknown workload '{}' (auto, all, generic, sse2, avx, avx2, avx512)", name);
  return std::nullopt;
}

void append_name(std::string& list, const char* name) {
  if (!list.empty()) list += ',';
  list += name;
}

std::optional<uint32_t> pattern_mode(std::string_view name) {
  static const char* names[] = {"mixed", "sequential", "strided", "random"};
  for (uint32_t m = 0; m < 4; ++m)
    if (name == names[m]) return m;
  return std::nullopt;
}

const char* pattern_name(uint32_t mode) {
  static const char* names[] = {"mixed", "sequential", "strided", "random"};
  // The names must stand in the same order as in pattern_mode, or a pattern would be reported
  // under another name. Numbers above 3 read as "mixed".
  return mode < 4 ? names[mode] : "mixed";
}

} // namespace kxstress
