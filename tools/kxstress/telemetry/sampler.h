// The sampler: one thread that reads every source about once a second,
// pinned to a CPU that is not under test (unpinned when every CPU is), and
// watches the temperature limit.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/machine.h"
#include "telemetry/telemetry.h"

namespace kxstress::telemetry {

// The temperature limit and what crossed it.
struct LimitHit {
  int cpu = -1, package = -1; // cpu -1: a package's or a die's sensor
  double celsius = 0, limit = 0, seconds = 0;
  std::string sensor; // the driver's name for it: "Core 0", "Tctl"
};

// The first online CPU not under test and within the process's affinity, if
// there is one.
std::optional<unsigned> sampler_cpu(const Machine& m, const std::vector<unsigned>& under_test);

class Sampler {
public:
  Sampler(Telemetry& t, double interval_seconds, std::optional<double> max_temp_c);
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // Takes the baseline now, then samples on its own thread. When the thread
  // cannot start, start_error() says why and only stop() samples again.
  void start(const Machine& m, const std::vector<unsigned>& under_test);
  const std::string& start_error() const { return start_error_; }
  // Takes a last sample, so errors of the final second count, and joins.
  void stop();
  // A sample now, from the caller's thread, between start() and stop(): the
  // edge of a stretch whose telemetry is its own (screen's core under test).
  // It reads every part of every source, as the last sample does, so that
  // nothing that happened is counted on the wrong side of the edge.
  void sample() { sample_now(true); }

  Live live() const;
  bool limit_reached() const { return limit_reached_.load(); }
  std::optional<LimitHit> limit_hit() const;
  // The CPU chosen for the sampler at start(); pinned_cpu() is where it ran
  // (nothing when pinning failed), known after stop().
  std::optional<unsigned> chosen_cpu() const { return chosen_; }
  std::optional<unsigned> pinned_cpu() const { return pin_error_.empty() && thread_ran_ ? chosen_ : std::nullopt; }
  const std::string& pin_error() const { return pin_error_; }
  double cpu_seconds() const { return cpu_seconds_; } // the thread's own CPU time, after stop()
  double interval_seconds() const { return interval_; }

private:
  void loop(const Machine& m);
  void sample_now(bool final = false);
  double seconds() const;

  Telemetry& t_;
  double interval_;
  std::optional<double> max_temp_;
  mutable std::mutex mutex_; // guards t_ and hit_ while the thread runs
  std::condition_variable wake_;
  bool stopping_ = false, stopped_ = false;
  std::atomic<bool> limit_reached_{false};
  std::optional<LimitHit> hit_;
  std::optional<unsigned> chosen_;
  bool thread_ran_ = false;
  std::string pin_error_, start_error_;
  double cpu_seconds_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::thread thread_;
};

} // namespace kxstress::telemetry
