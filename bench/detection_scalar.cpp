// The detection bench's rows for the general-purpose-register checks
// (integer, integer-adx, string, coherence): random single-bit flips of one
// result, and each check's field signature (a carry that sticks, a rep
// movsb that stops short, a lost locked increment), each judged against a
// clean pass; and the time of one shipped pass of each.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "check/coherence/coherence.h"
#include "check/digest.h"
#include "check/scalar_check.h"

namespace {

using namespace kxstress::check;
using Clock = std::chrono::steady_clock;

// For flips, attributed never exceeds detected: a trial counts as attributed only when the first
// bad checkpoint is the one the fault landed in.
struct Rate {
  uint64_t trials = 0, detected = 0, attributed = 0;
};

// Runs fn for the given number of trials, spread over the threads. fn is called concurrently
// through one shared reference, so it may only read what it captures and must report through its
// two flags. Needs at least one thread.
template <class Fn> Rate parallel_trials(unsigned threads, uint64_t trials, Fn fn) {
  std::atomic<uint64_t> next{0}, detected{0}, attributed{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      // Each thread has its own fixed seed, so generators share no state. How many trials a thread
      // takes depends on scheduling, so the set of faults drawn can vary between runs with several
      // threads.
      std::mt19937_64 rng(0x5CA1A7ull * (t + 1));
      for (uint64_t i; (i = next.fetch_add(1)) < trials;) {
        bool seen = false, right = false;
        fn(rng, seen, right);
        if (seen) detected.fetch_add(1);
        if (right) attributed.fetch_add(1);
      }
    });
  // The counters are read only after every worker has finished; the joins also keep the captured
  // locals alive long enough.
  for (auto& th : pool) th.join();
  return {trials, detected.load(), attributed.load()};
}

// Returns kCheckpoints, one past the last valid index, when all checkpoints agree; callers test
// for detection with first < kCheckpoints.
unsigned first_difference(const Result& a, const Result& b) {
  for (unsigned c = 0; c < kCheckpoints; ++c)
    if (a.checkpoints[c] != b.checkpoints[c]) return c;
  return kCheckpoints;
}

// For example, 995 detected of 1000 trials gives "99.50% (995/1000)".
std::string percent(const Rate& r, bool attributed = false) {
  char buf[64];
  const uint64_t n = attributed ? r.attributed : r.detected;
  if (r.trials == 0) return "(no trials)";
  std::snprintf(buf, sizeof buf, "%.2f%% (%llu/%llu)", 100.0 * double(n) / double(r.trials),
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(r.trials));
  return buf;
}

// Members on their own threads, as the tool runs a group (unpinned here).
void on_threads(CoherenceGroup& g, unsigned members, void*) {
  // The calling thread serves as member 0, so a group of n starts n - 1 threads, and a group of
  // one starts none.
  std::vector<std::thread> others;
  for (unsigned r = 1; r < members; ++r) others.emplace_back([&g, r] { coherence_member(g, r); });
  coherence_member(g, 0);
  for (auto& t : others) t.join();
}

// One group pass, clean when f is null. The digest is reduced from the checkpoints here, so
// results can be compared by checkpoint or as a whole.
Result group(unsigned seed, unsigned members, const Fault* f) {
  Result r;
  coherence_group_pass(seed, f, members, &on_threads, r);
  r.digest = reduce(r.checkpoints.data(), kCheckpoints);
  return r;
}

// Takes a copy because it sorts. The vector must not be empty; nine samples give the element at
// index 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

void scalar_detection(uint64_t trials, unsigned threads) {
  const kxstress::platform::Features& features = kxstress::platform::features();
  std::printf("\n## General-purpose-register checks: corruptions seen (%llu trials each, %u threads)\n\n",
              static_cast<unsigned long long>(trials), threads);
  std::printf("Passes of 1/16 the shipped length (the coherence groups at full length, two members on two "
              "threads); each trial draws a seed, a result and a bit (or the signature's place) at random.\n\n");
  std::printf("| check | single-bit flips detected | first bad checkpoint right | signature | signature detected |\n");
  std::printf("|---|---|---|---|---|\n");
  for (auto* it = scalar_checks_begin(); it != scalar_checks_end(); ++it) {
    const ScalarCheck& c = **it;
    // An empty string means the check can run on these features; otherwise the text is the reason
    // printed in its row.
    const std::string why = c.descriptor->gate(features);
    if (!why.empty()) {
      std::printf("| %s | (%s) | | | |\n", c.descriptor->name, why.c_str());
      continue;
    }
    // The clean and faulty passes must use this same step count, or their checkpoints would differ
    // without any fault.
    const uint64_t steps = std::max<uint64_t>(1, c.steps / 16);
    const uint64_t results = kCheckpoints * steps * c.step_results;
    // Reference results, one per seed, filled before the workers start and only read by them.
    Result clean[kScalarSeeds];
    for (unsigned k = 0; k < kScalarSeeds; ++k) clean[k] = run_scalar(c, k, steps);
    const Rate flips = parallel_trials(threads, trials, [&](std::mt19937_64& rng, bool& seen, bool& right) {
      const unsigned seed = static_cast<unsigned>(rng() % kScalarSeeds);
      const Fault f{rng() % results, static_cast<unsigned>(rng() % 64), Signature::Flip};
      const unsigned first = first_difference(run_scalar(c, seed, steps, &f), clean[seed]);
      seen = first < kCheckpoints;
      // Maps the faulted result to its checkpoint: with 100 results per checkpoint, op 250 belongs
      // to checkpoint 2. The quotient stays below kCheckpoints, so an undetected flip can never
      // count as attributed.
      right = first == f.op / (results / kCheckpoints);
    });
    std::string name = "—", rate = "";
    Signature s = Signature::Flip;
    uint64_t places = 0;
    if (c.descriptor->signatures & signature_bit(Signature::StickyCarry))
      s = Signature::StickyCarry, name = "a carry that sticks", places = kCheckpoints * steps * kIntegerStepCarries;
    if (c.descriptor->signatures & signature_bit(Signature::RepMovsbShort))
      s = Signature::RepMovsbShort, name = "rep movsb 1-64 bytes short",
      places = kCheckpoints * steps * kStringStepCopies;
    // Flip doubles as "no signature": such a check keeps the dash and an empty rate.
    if (s != Signature::Flip) {
      // Signature trials compare digests only and leave the attribution flag unset.
      const Rate sig = parallel_trials(threads, trials, [&](std::mt19937_64& rng, bool& seen, bool&) {
        const unsigned seed = static_cast<unsigned>(rng() % kScalarSeeds);
        const Fault f{rng() % places, static_cast<unsigned>(rng() % 64), s};
        seen = run_scalar(c, seed, steps, &f).digest != clean[seed].digest;
      });
      rate = percent(sig);
    }
    std::printf("| %s | %s | %s | %s | %s |\n", c.descriptor->name, percent(flips).c_str(),
                percent(flips, true).c_str(), name.c_str(), rate.c_str());
    std::fflush(stdout);
  }
  {
    // Coherence: the group's sums at full length; fewer trials, each a group of two threads.
    const uint64_t n = std::max<uint64_t>(100, trials / 20);
    Result clean[kScalarSeeds];
    for (unsigned k = 0; k < kScalarSeeds; ++k) clean[k] = group(k, 2, nullptr);
    std::mt19937_64 rng(0xC0E7ull);
    Rate flips{n, 0, 0}, lost{n, 0, 0};
    // Trials run one after another here, since each group already starts a second thread.
    for (uint64_t i = 0; i < n; ++i) {
      const unsigned seed = static_cast<unsigned>(rng() % kScalarSeeds);
      // Here op is drawn as a checkpoint index, so attribution compares it with first directly,
      // without the division used above.
      const Fault f{rng() % kCheckpoints, static_cast<unsigned>(rng() % 64), Signature::Flip};
      const unsigned first = first_difference(group(seed, 2, &f), clean[seed]);
      flips.detected += first < kCheckpoints;
      flips.attributed += first == f.op;
      // The range spans the iterations of both members, so the lost increment can fall in either
      // one's share.
      const Fault g{rng() % (2 * kCoherenceIterations), 0, Signature::LostIncrement};
      lost.detected += group(seed, 2, &g).digest != clean[seed].digest;
    }
    std::printf("| coherence (2 members) | %s | %s | a lost locked increment | %s |\n", percent(flips).c_str(),
                percent(flips, true).c_str(), percent(lost).c_str());
  }

  std::printf("\n## General-purpose-register checks: one shipped pass (median of 9, one core)\n\n");
  std::printf("| check | pass |\n|---|---|\n");
  double total = 0;
  for (auto* it = scalar_checks_begin(); it != scalar_checks_end(); ++it) {
    const Descriptor& d = *(*it)->descriptor;
    // Checks that cannot run here add neither a row nor time to the total.
    if (!d.gate(features).empty()) continue;
    std::vector<double> t;
    for (unsigned rep = 0; rep < 9; ++rep) {
      const auto t0 = Clock::now();
      run_pass(d, rep);
      t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    total += median(t);
    std::printf("| %s | %.2f ms |\n", d.name, median(t));
  }
  for (unsigned m = 1; m <= kCoherenceMaxMembers; ++m) {
    std::vector<double> t;
    for (unsigned rep = 0; rep < 9; ++rep) {
      // The timed span includes starting and joining the group's threads.
      const auto t0 = Clock::now();
      group(rep, m, nullptr);
      t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (m == 3) total += median(t); // screen's group, the largest
    std::printf("| coherence, %u member%s on %u thread%s | %.2f ms |\n", m, m == 1 ? "" : "s", m, m == 1 ? "" : "s",
                median(t));
  }
  std::printf("\nThese checks one after another (coherence as a group of three): %.1f ms.\n", total);
}
