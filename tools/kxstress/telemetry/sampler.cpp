/*
 * Takes a baseline on the caller's thread, further samples on a thread of its own, and one final
 * full sample when stopped. Each sample goes through sample_now, whose mutex also covers the stop
 * flag and the snapshots that live and limit_hit hand out. What the thread writes outside that
 * lock, such as its CPU time, is settled once stop has joined it.
 */
#include "telemetry/sampler.h"

#include <algorithm>
#include <system_error>

#include "platform/interrupt_signals.h"

namespace kxstress::telemetry {

std::optional<unsigned> sampler_cpu(const Machine& m, const std::vector<unsigned>& under_test) {
  // Never outside the CPUs the operator gave this process (taskset, cpusets).
  auto allowed = [&](unsigned cpu) {
    // An empty list means no restriction; otherwise it must be sorted, or the binary search misses
    // CPUs.
    return m.allowed.empty() || std::binary_search(m.allowed.begin(), m.allowed.end(), cpu);
  };
  for (const Cpu& c : m.cpus)
    if (allowed(c.index) && std::find(under_test.begin(), under_test.end(), c.index) == under_test.end())
      return c.index;
  return std::nullopt;
}

Sampler::Sampler(Telemetry& t, double interval_seconds, std::optional<double> max_temp_c)
    : t_(t), interval_(interval_seconds), max_temp_(max_temp_c) {}

Sampler::~Sampler() { stop(); }

double Sampler::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Sampler::sample_now(bool final) {
  std::lock_guard<std::mutex> lock(mutex_);
  const double s = seconds();
  t_.sample(s, final);
  // The first crossing stays recorded and later, hotter samples do not replace it. The test is
  // strict: with a limit of 90, a reading of 90.0 passes.
  if (!max_temp_ || hit_) return;
  if (auto h = t_.hottest_now(); h && h->celsius > *max_temp_) {
    hit_ = LimitHit{h->cpu, h->package, h->celsius, *max_temp_, s, h->sensor};
    limit_reached_.store(true);
  }
}

void Sampler::start(const Machine& m, const std::vector<unsigned>& under_test) {
  start_ = std::chrono::steady_clock::now();
  chosen_ = sampler_cpu(m, under_test);
  sample_now();
  try {
    const InterruptsBlocked blocked; // only the controlling thread takes Ctrl-C
    thread_ = std::thread([this, &m] { loop(m); });
    thread_ran_ = true;
  } catch (const std::system_error& e) {
    start_error_ = e.code().message();
  }
}

void Sampler::loop(const Machine& m) {
  if (chosen_) pin_error_ = pin_current_thread(m, *chosen_);
  const double cpu0 = thread_cpu_seconds();
  const auto period = std::chrono::duration<double>(interval_);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Deadlines follow from the previous deadline, so sampling time does not add up: at a 1 s
    // interval a 0.2 s sample leaves a wait of 0.8 s.
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_until(lock, next, [this] { return stopping_; })) break;
    }
    sample_now();
  }
  sample_now(true);
  cpu_seconds_ = thread_cpu_seconds() - cpu0;
}

void Sampler::stop() {
  if (!thread_.joinable()) {
    if (!start_error_.empty() && !stopped_) sample_now(true); // errors since the baseline still count
    stopped_ = true;
    return;
  }
  {
    // Set under the mutex, or the thread could test the flag, miss the notification and sleep out
    // its interval.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

Live Sampler::live() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return t_.live();
}

std::optional<LimitHit> Sampler::limit_hit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hit_;
}

} // namespace kxstress::telemetry
