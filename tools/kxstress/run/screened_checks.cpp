// The checks the screening judges: a Check per supported catalogue entry,
// each pass drawing the next seed of its rotation on its CPU, and the
// library's warm-up answers.
#include "run/screened_checks.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "check/catalogue.h"
#include "check/kind_passes.h"
#include "check/warmup/warmup.h"
#include "run/journal.h"

namespace kxstress {
namespace {

// Passes of one check each CPU has run: pass k on a CPU draws seed k, on
// whichever thread the run has pinned there.
class Rotation {
public:
  unsigned next(unsigned cpu, unsigned seeds) {
    std::lock_guard lock(mu_);
    return passes_[cpu]++ % seeds;
  }

private:
  std::mutex mu_;
  std::map<unsigned, unsigned> passes_;
};

PassOutcome catalogue_pass(const check::Descriptor& d, const check::Reference* refs, std::optional<unsigned> fixed,
                           Rotation& rotation, unsigned cpu) {
  const unsigned seed = fixed ? *fixed % d.seeds : rotation.next(cpu, d.seeds);
  journal::seed_drawn(seed); // the pass in progress, as the supervisor sees it
  // Null in what ships; in kxstress_inject, what KXSTRESS_INJECT asked for.
  const check::Fault* fault = check::injected_fault(d, cpu);
  const auto t0 = std::chrono::steady_clock::now();
  check::Result r = check::run_pass(d, seed, fault);
  if (std::string_view(d.name) == "memory" && r.ran) check::handoff(cpu, r); // lines another CPU wrote
  PassOutcome p;
  // The pass's work for throughput: the results its digest folds in, or for
  // the memory check the bytes moved (the fill, and each sweep's reads and
  // writes, the last only reading: 2 * kMemoryRounds times the chunks swept).
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (std::string_view(d.unit) == "memory")
    p.bytes = 2 * check::kMemoryRounds * r.memory_verified, p.most_bytes = check::memory_pass_most_moved();
  else
    p.float_results = d.results;
  p.ran = r.ran;
  p.digest = r.digest;
  p.seed = seed;
  if (refs != nullptr) {
    const check::Reference& ref = refs[seed];
    p.expected = ref.digest;
    const unsigned bad = check::first_bad_checkpoint(ref, r);
    if (bad < check::kCheckpoints) p.first_bad_checkpoint = bad;
  }
  p.memory_mismatches = r.memory_mismatches;
  p.memory = r.memory;
  return p;
}

} // namespace

std::vector<Check> screening_checks(const std::vector<Workload>& supported, const CheckSelection& selection) {
  std::vector<Check> out;
  const platform::Features& f = platform::features();
  const auto& chosen = selection.only.empty() ? check::catalogue() : selection.only;
  for (const check::Descriptor* d : chosen) {
    if (!d->gate(f).empty()) continue;
    const check::Reference* refs = check::references_of(*d, f);
    Check c;
    c.name = d->name;
    if (refs != nullptr) {
      c.reference = refs[selection.seed ? *selection.seed % d->seeds : 0].digest; // what the report lists
      c.references = d->vendor_reference != nullptr ? check::kFromVendor : check::kFromModel;
    } else {
      c.references = check::kByAgreement;
      c.by_agreement = true;
    }
    c.run = [d, refs, seed = selection.seed, rotation = std::make_shared<Rotation>()](unsigned cpu) {
      return catalogue_pass(*d, refs, seed, *rotation, cpu);
    };
    out.push_back(std::move(c));
  }
  if (selection.only.empty())
    for (Check& c : warmup_checks(supported)) out.push_back(std::move(c));
  return out;
}

} // namespace kxstress
