/*
 * Turns lists of kernel CPU numbers into compressed range text or into positions within the
 * machine's topology order.
 */
#include "platform/cpu_ids.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

namespace kxstress {

std::string cpu_ranges(std::vector<unsigned> cpus) {
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  std::string s;
  for (size_t i = 0; i < cpus.size();) {
    // A run spans i to j: 0,1,2,3,8 gives "0-3" and then "8", since a run of one gets no dash.
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    s += fmt::format("{}{}", s.empty() ? "" : ",", cpus[i]);
    if (j > i) s += fmt::format("-{}", cpus[j]);
    i = j + 1;
  }
  return s;
}

std::vector<unsigned> slurm_abstract_ids(const Machine& m, const std::vector<unsigned>& cpus) {
  std::vector<const Cpu*> order;
  for (const Cpu& c : m.cpus) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(), [](const Cpu* a, const Cpu* b) {
    return std::tuple(a->package, a->core, a->smt_sibling, a->index) <
           std::tuple(b->package, b->core, b->smt_sibling, b->index);
  });
  std::vector<unsigned> ids;
  // The position counts every CPU of the machine, not just those asked for: if core 0 holds CPUs 0
  // and 2 and core 1 holds 1 and 3, CPU 2 gets id 1.
  for (size_t i = 0; i < order.size(); ++i)
    if (std::find(cpus.begin(), cpus.end(), order[i]->index) != cpus.end()) ids.push_back(unsigned(i));
  std::sort(ids.begin(), ids.end());
  return ids;
}

} // namespace kxstress
