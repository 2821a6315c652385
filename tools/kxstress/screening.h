// Known-answer screening: a vector run whose stop flag is set before the
// call performs exactly its warm-up, so every healthy core of one machine
// gives the same bits for the same build. A core whose bits differ from the
// others', or from its own in another round, computes wrong answers.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "workloads.h"

namespace kxstress {

// Produces one known answer on the calling thread. The real one runs the
// library; tests pass their own to inject a wrong answer.
using AnswerFn = uint32_t (*)(Workload w, unsigned cpu);
uint32_t library_answer(Workload w, unsigned cpu);

struct Answer {
  unsigned cpu;
  Workload workload;
  unsigned round;
  uint32_t bits;
  double seconds;   // since the start of the run
  std::string time; // wall-clock time, ISO 8601 UTC
};

struct Mismatch {
  Answer answer;
  uint32_t expected;
};

// Collects answers from any thread and judges them against the majority
// answer of each workload.
class Screening {
public:
  // Records an answer; true when it already disagrees with the majority so far.
  bool record(const Answer& a);
  std::vector<Mismatch> mismatches() const;
  // The majority answer per workload (what a healthy core gives).
  std::map<Workload, uint32_t> expected() const;
  size_t answers() const;
  // Rounds of one CPU that had every answer right, and those that had not.
  std::pair<unsigned, unsigned> rounds_of(unsigned cpu) const;

private:
  std::map<Workload, uint32_t> expected_locked() const;
  mutable std::mutex mu_;
  std::vector<Answer> answers_;
  // Answers counted per workload and bit pattern as they come, so judging
  // one more answer does not go over all the earlier ones again.
  std::map<Workload, std::map<uint32_t, size_t>> votes_;
};

// One check round on the calling thread: every workload in `workloads` that
// is a vector run, answers recorded. Returns how many disagreed on the spot.
unsigned check_round(Screening& s, AnswerFn answer, const std::vector<Workload>& workloads, unsigned cpu,
                     unsigned round, double seconds);

std::string utc_now();

} // namespace kxstress
