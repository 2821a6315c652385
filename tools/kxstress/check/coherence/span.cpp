#include "check/coherence/span.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "check/catalogue.h"
#include "check/coherence/coherence.h"
#include "check/digest.h"
#include "check/scalar_check.h"

namespace kxstress {
namespace {

// Passes each CPU has run: pass k on a CPU draws seed k and its k-th
// partner, whichever thread the run has pinned there.
class Passes {
public:
  uint64_t next(unsigned cpu) {
    std::lock_guard lock(mu_);
    return count_[cpu]++;
  }

private:
  std::mutex mu_;
  std::map<unsigned, uint64_t> count_;
};

struct Span {
  const Machine* m;
  std::vector<unsigned> partners;
  std::vector<unsigned> shared; // the partners whose threads started
};

// Members 1.. on threads pinned to the partners, member 0 on the caller. A
// member whose thread cannot start runs here afterwards: the sums are the
// same, only the sharing is lost, and the failure then names no partner.
void run_pinned(check::CoherenceGroup& g, unsigned members, void* context) {
  Span& s = *static_cast<Span*>(context);
  std::vector<std::thread> others;
  std::vector<unsigned> here;
  for (unsigned r = 1; r < members; ++r) try {
      others.emplace_back([&g, &s, r] {
        pin_current_thread(*s.m, s.partners[r - 1]); // unpinned, the lines are still shared: best effort
        check::coherence_member(g, r);
      });
      s.shared.push_back(s.partners[r - 1]);
    } catch (const std::system_error&) {
      here.push_back(r);
    }
  check::coherence_member(g, 0);
  for (auto& t : others) t.join();
  for (unsigned r : here) check::coherence_member(g, r);
}

PassOutcome group_pass(const Machine& m, const check::Descriptor& d, unsigned cpu, std::vector<unsigned> partners,
                       unsigned seed) {
  Span s{&m, std::move(partners), {}};
  if (s.partners.size() + 1 > check::kCoherenceMaxMembers) s.partners.resize(check::kCoherenceMaxMembers - 1);
  const unsigned members = static_cast<unsigned>(s.partners.size()) + 1;
  // The injection build's bad CPU corrupts the member that runs on it,
  // whichever CPU's pass it is.
  check::Fault room;
  const check::Fault* fault = nullptr;
  for (unsigned r = 0; r < members && fault == nullptr; ++r)
    fault = check::coherence_member_fault(check::injected_fault(d, r == 0 ? cpu : s.partners[r - 1]), r, members, room);
  check::Result r;
  check::coherence_group_pass(seed, fault, members, &run_pinned, r, &s);
  PassOutcome p;
  p.digest = check::reduce(r.checkpoints.data(), check::kCheckpoints);
  p.seed = seed;
  const check::Reference& ref = check::coherence_references(members)[seed];
  p.expected = ref.digest;
  if (const unsigned bad = check::first_bad_checkpoint(ref, r); bad < check::kCheckpoints) p.first_bad_checkpoint = bad;
  p.shared_with = s.shared;
  return p;
}

PassOutcome spread_pass(const Machine& m, const CoherencePartners& partners, const check::Descriptor& d, unsigned cpu,
                        uint64_t pass, std::optional<unsigned> fixed) {
  const unsigned seed = fixed ? *fixed % d.seeds : static_cast<unsigned>(pass % d.seeds);
  return group_pass(m, d, cpu, partners(cpu, pass), seed);
}

} // namespace

PassOutcome coherence_pass_with(const Machine& m, unsigned cpu, const std::vector<unsigned>& partners, unsigned seed) {
  const check::Descriptor* d = check::find("coherence");
  if (d == nullptr) {
    PassOutcome none;
    none.ran = false;
    return none;
  }
  return group_pass(m, *d, cpu, partners, seed % d->seeds);
}

CoherencePartners pairs_among(std::vector<unsigned> cpus) {
  return [cpus = std::move(cpus)](unsigned cpu, uint64_t pass) -> std::vector<unsigned> {
    const size_t n = cpus.size();
    const auto at = std::find(cpus.begin(), cpus.end(), cpu);
    if (n < 2 || at == cpus.end()) return {};
    const size_t i = static_cast<size_t>(at - cpus.begin());
    return {cpus[(i + 1 + pass % (n - 1)) % n]};
  };
}

CoherencePartners sibling_and_distant(const Machine& m) {
  return [&m](unsigned cpu, uint64_t) -> std::vector<unsigned> {
    const Cpu* self = find_cpu(m, cpu);
    if (self == nullptr) return {};
    std::vector<unsigned> out;
    const Cpu* distant = nullptr;
    int best = -1;
    for (const Cpu& c : m.cpus) {
      if (c.index == cpu) continue;
      if (!m.allowed.empty() && !std::binary_search(m.allowed.begin(), m.allowed.end(), c.index)) continue;
      if (c.core == self->core && c.package == self->package) {
        if (out.empty()) out.push_back(c.index); // the SMT sibling
        continue;
      }
      if (c.smt_sibling != 0) continue; // a core's first thread stands for it
      const int far = (c.package != self->package ? 1 << 20 : 0) + std::abs(c.core - self->core);
      if (far > best) best = far, distant = &c;
    }
    if (distant != nullptr) out.push_back(distant->index);
    return out;
  };
}

void spread_coherence(std::vector<Check>& checks, const Machine& m, CoherencePartners partners,
                      std::optional<unsigned> seed) {
  const check::Descriptor* d = check::find("coherence");
  if (d == nullptr) return;
  for (Check& c : checks)
    if (c.name == d->name) {
      c.run = [&m, partners, d, seed, passes = std::make_shared<Passes>()](unsigned cpu) {
        return spread_pass(m, partners, *d, cpu, passes->next(cpu), seed);
      };
      c.run_with = [&m](unsigned cpu, const std::vector<unsigned>& with, unsigned k) {
        return coherence_pass_with(m, cpu, with, k);
      };
    }
}

} // namespace kxstress
