/*
 * Judges computed bits by majority vote instead of against stored references. check_round calls
 * the answer function for each vector workload and passes the bits to record, which keeps the
 * answer and counts its bits in votes_. Later queries derive the majority again and hold the kept
 * answers against it, so a verdict can change as more answers arrive. One mutex guards both
 * containers, and expected_locked needs it held already.
 */
#include "screening.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <set>

namespace kxstress {

uint32_t library_answer(Workload w, unsigned) {
  alignas(64) unsigned char buffer[64] = {};
  const int32_t stop = 1; // set before the call: exactly the warm-up
  info(w).run(buffer, sizeof buffer, 0, 0, &stop);
  uint32_t bits;
  std::memcpy(&bits, buffer, 4);
  return bits;
}

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", buf, ms);
}

std::map<Workload, uint32_t> Screening::expected_locked() const {
  std::map<Workload, uint32_t> out;
  for (const auto& [w, counts] : votes_) {
    // Strict comparison over an ordered map: on a tie the smaller bit pattern wins. With 0x10 and
    // 0x20 counted twice each, 0x10 is expected.
    size_t best = 0;
    for (const auto& [bits, n] : counts)
      if (n > best) best = n, out[w] = bits;
  }
  return out;
}

bool Screening::record(const Answer& a) {
  std::lock_guard lock(mu_);
  // Taken before this answer is counted, so an answer cannot vote for itself and the first one of
  // a workload never disagrees.
  const auto exp = expected_locked();
  answers_.push_back(a);
  ++votes_[a.workload][a.bits];
  const auto it = exp.find(a.workload);
  return it != exp.end() && it->second != a.bits;
}

std::map<Workload, uint32_t> Screening::expected() const {
  std::lock_guard lock(mu_);
  return expected_locked();
}

std::vector<Mismatch> Screening::mismatches() const {
  std::lock_guard lock(mu_);
  const auto exp = expected_locked();
  std::vector<Mismatch> out;
  for (const Answer& a : answers_)
    if (exp.at(a.workload) != a.bits) out.push_back({a, exp.at(a.workload)});
  return out;
}

size_t Screening::answers() const {
  std::lock_guard lock(mu_);
  return answers_.size();
}

std::pair<unsigned, unsigned> Screening::rounds_of(unsigned cpu) const {
  std::lock_guard lock(mu_);
  const auto exp = expected_locked();
  std::set<unsigned> all, failed;
  for (const Answer& a : answers_)
    if (a.cpu == cpu) {
      all.insert(a.round);
      if (exp.at(a.workload) != a.bits) failed.insert(a.round);
    }
  // One wrong answer fails its whole round: rounds 0 to 4 with two wrong answers in round 2 give
  // {4, 1}.
  return {unsigned(all.size() - failed.size()), unsigned(failed.size())};
}

unsigned check_round(Screening& s, AnswerFn answer, const std::vector<Workload>& workloads, unsigned cpu,
                     unsigned round, double seconds) {
  unsigned wrong = 0;
  for (Workload w : workloads) {
    if (!info(w).vector) continue;
    const uint32_t bits = answer(w, cpu);
    if (s.record({cpu, w, round, bits, seconds, utc_now()})) ++wrong;
  }
  return wrong;
}

} // namespace kxstress
