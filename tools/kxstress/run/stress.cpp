#include "run/stress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "run/console.h"
#include "run/interrupt.h"
#include "run/thread_start.h"

namespace kxstress {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string result_text(Workload w, const void* buffer) {
  if (w == Workload::Generic) {
    uint64_t word;
    std::memcpy(&word, buffer, 8);
    return fmt::format("{:#018x}", word);
  }
  float f;
  std::memcpy(&f, buffer, 4);
  return fmt::format("{:.9g}", f);
}

struct Worker {
  unsigned cpu = 0;
  unsigned slot = 0;
  alignas(64) int32_t flag = 0; // its own cache line: set by the controller
  void* buffer = nullptr;
  uint64_t size = 0;
  std::atomic<uint64_t> rounds{0}; // check rounds completed
  ThreadResult result;
};

// Sequentially consistent with the worker's clear-then-check, so no stop is lost.
void set_flag(Worker& w) { std::atomic_ref<int32_t>(w.flag).store(1, std::memory_order_seq_cst); }

struct Shared {
  std::atomic<bool> stopping{false};
  std::atomic<unsigned> running{0};
  Judge judge;
  Clock::time_point start = Clock::now();
};

void work(const Machine& m, const RunConfig& c, Shared& sh, Worker& w) {
  ThreadResult& r = w.result;
  r.cpu = w.cpu;
  r.pin_error = pin_current_thread(m, w.cpu);
  const double cpu0 = thread_cpu_seconds();
  const auto wall0 = Clock::now();
  // One check per slice, each thread in turn through all of them and starting
  // at its own place, so that at any time different checks run side by side.
  unsigned round = 0;
  auto check = [&] {
    if (c.checks.empty()) return;
    const Check& k = c.checks[(round + w.slot) % c.checks.size()];
    const auto t0 = Clock::now();
    const PassOutcome p = sh.judge.pass(w.cpu, k);
    r.judged_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    const bool wrong = sh.judge.record(w.cpu, k, p, round, seconds_since(sh.start));
    sh.judge.end_round(w.cpu, wrong);
    const char* what = p.trap.kind == TrapKind::Crash  ? "crashed"
                       : p.trap.kind == TrapKind::Hang ? "hung"
                                                       : "gave a wrong answer";
    if (wrong)
      say(stderr, "\nkxstress: CPU {} {} in check round {} ({}, {:.1f} s)\n", w.cpu, what, round, k.name,
          seconds_since(sh.start));
    ++round;
    w.rounds.fetch_add(1);
  };
  if (c.checks_as_load) {
    for (const Workload wl : supported_workloads())
      if (info(wl).vector) r.workloads.push_back(wl);
    r.result = std::string(1, '-'); // not a literal: GCC 12 warns falsely on assigning one
    while (!sh.stopping.load()) {   // a stop waits for the pass under way
      check();
      ++r.runs;
    }
  }
  if (c.verify && !c.checks_as_load) check(); // a CPU wrong from the start shows at once
  for (size_t i = w.slot; !c.checks_as_load; ++i) {
    std::atomic_ref<int32_t>(w.flag).store(0, std::memory_order_seq_cst);
    if (sh.stopping.load()) break;
    const Workload wl = c.rotation[i % c.rotation.size()];
    const KX_RunStatus s = info(wl).run(w.buffer, w.size, c.pattern, 0, &w.flag);
    if (s != KX_Ok && r.status == KX_Ok) r.status = s;
    ++r.runs;
    r.last = wl;
    note_result(r, wl, result_text(wl, w.buffer));
    if (c.verify) check(); // also once more at the end: faults show under heat
  }
  r.cpu_seconds = thread_cpu_seconds() - cpu0;
  r.wall_seconds = std::chrono::duration<double>(Clock::now() - wall0).count();
  sh.running.fetch_sub(1);
}

void finish(RunOutcome& out, const Shared& sh, const std::vector<Check>& checks) {
  out.failures = sh.judge.failures();
  out.wrong_answers = sh.judge.wrong_answers();
  out.votes = sh.judge.votes();
  out.checks = checks;
  for (ThreadResult& t : out.threads) {
    const auto [passed, failed] = sh.judge.rounds_of(t.cpu);
    t.rounds_passed = passed;
    t.rounds_failed = failed;
    for (const Check& k : checks)
      if (const uint64_t n = sh.judge.of(t.cpu, k.name).passes) t.checks[k.name] = n;
  }
}

// Starts one thread; when the system refuses, names the CPU and the reason
// in `out` and returns false (the threads already started stay joinable for
// the caller to stop and join).
template <class... A> bool start_thread(std::vector<std::thread>& threads, RunOutcome& out, unsigned cpu, A&&... args) {
  std::string error = kxstress::start_thread(threads, cpu, std::forward<A>(args)...);
  if (error.empty()) return true;
  out.resource_error = std::move(error);
  return false;
}

// Durations beyond this have no deadline (the clock's range ends at 292 years).
constexpr uint64_t kNoDeadlineMs = uint64_t{100} * 365 * 24 * 3'600'000;

} // namespace

void note_result(ThreadResult& r, Workload w, std::string text) {
  bool seen = false;
  for (Workload x : r.workloads) seen |= x == w;
  if (!seen) r.workloads.push_back(w);
  r.result = text;
  r.results[w] = std::move(text);
}

std::optional<double> judged_fraction(const std::vector<ThreadResult>& threads) {
  double judged = 0, wall = 0;
  for (const ThreadResult& t : threads) judged += t.judged_seconds, wall += t.wall_seconds;
  if (wall <= 0) return std::nullopt;
  return std::min(1.0, judged / wall);
}

void note_throughput(std::vector<ThreadResult>& threads, const std::map<unsigned, CpuWork>& before) {
  const auto now = work_so_far();
  for (ThreadResult& t : threads) {
    const auto b = before.find(t.cpu);
    const auto a = now.find(t.cpu);
    if (a != now.end()) t.throughput = throughput_between(b == before.end() ? CpuWork{} : b->second, a->second);
  }
  std::vector<const Throughput*> all;
  for (const ThreadResult& t : threads) all.push_back(&t.throughput);
  const auto ratios = ratios_to_median(all);
  for (size_t i = 0; i < threads.size(); ++i) threads[i].throughput.ratio_to_median = ratios[i];
}

RunOutcome run_stress(const Machine& m, const RunConfig& c, const Progress& progress) {
  RunOutcome out;
  const auto work0 = work_so_far();
  bool memory_run = false;
  for (Workload w : c.rotation) memory_run |= w == Workload::Generic;
  const uint64_t size = memory_run ? c.memory_bytes : 4096;

  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < c.cpus.size(); ++i) {
    auto w = std::make_unique<Worker>();
    w->cpu = c.cpus[i];
    w->slot = i;
    w->size = size;
    w->buffer = KX_AllocBuffer(size);
    if (w->buffer == nullptr) {
      out.resource_error = fmt::format("cannot allocate a {}-byte buffer for CPU {}", size, w->cpu);
      for (auto& other : workers) KX_FreeBuffer(other->buffer);
      return out;
    }
    workers.push_back(std::move(w));
  }

  Shared sh;
  out.started = true;
  std::vector<std::thread> threads;
  {
    const InterruptsBlocked blocked; // the workers inherit it
    for (auto& w : workers) {
      sh.running.fetch_add(1);
      if (start_thread(threads, out, w->cpu, work, std::cref(m), std::cref(c), std::ref(sh), std::ref(*w))) continue;
      sh.running.fetch_sub(1);
      for (size_t i = threads.size(); i < workers.size(); ++i) KX_FreeBuffer(workers[i]->buffer);
      workers.resize(threads.size()); // only the started ones are stopped, joined and reported
      break;
    }
  }

  // Wake at the deadline and at each slice, polling the interrupt flag and
  // the status line at most 50 ms apart: a 1 ms run takes 1 ms, not a poll.
  const bool slices = !c.checks_as_load && (c.verify || c.rotation.size() > 1);
  const bool timed = c.duration_ms != 0 && c.duration_ms < kNoDeadlineMs;
  const auto deadline = sh.start + std::chrono::milliseconds(timed ? c.duration_ms : 0);
  // An interval beyond the clock's range is as good as none (and must not
  // wrap negative, which would end every run as soon as it starts).
  const auto slice = std::chrono::milliseconds(std::min(c.slice_ms, kNoDeadlineMs));
  // Each thread's slice ends at its own time, spread over the interval, so
  // while one thread runs its checked passes the others keep stressing.
  std::vector<Clock::time_point> next_slice(workers.size());
  for (size_t i = 0; i < workers.size(); ++i)
    next_slice[i] = sh.start + slice + slice * i / std::max<size_t>(1, workers.size());
  for (;;) {
    auto wake = Clock::now() + std::chrono::milliseconds(50);
    if (timed) wake = std::min(wake, deadline);
    for (size_t i = 0; slices && i < workers.size(); ++i) wake = std::min(wake, next_slice[i]);
    std::this_thread::sleep_until(wake);
    const auto now = Clock::now();
    if (!out.resource_error.empty()) break; // a thread did not start: stop the others
    if (interrupt_requested()) {
      out.interrupted = true;
      break;
    }
    if (timed && now >= deadline) break;
    if (sh.running.load() == 0) break;
    if (c.stop_early && c.stop_early()) break;
    for (size_t i = 0; slices && i < workers.size(); ++i)
      if (now >= next_slice[i]) { // end this thread's run: check, rotate, go on
        set_flag(*workers[i]);
        next_slice[i] += slice;
      }
    if (progress) {
      uint64_t rounds = UINT64_MAX;
      for (auto& w : workers) rounds = std::min(rounds, w->rounds.load());
      progress(seconds_since(sh.start), sh.running.load(), workers.empty() ? 0 : rounds);
    }
  }
  sh.stopping.store(true);
  for (auto& w : workers) set_flag(*w);
  for (auto& t : threads) t.join();
  out.elapsed_seconds = seconds_since(sh.start);
  for (auto& w : workers) {
    out.threads.push_back(w->result);
    KX_FreeBuffer(w->buffer);
  }
  if (c.verify)
    if (std::string error = retest_failures(m, sh.judge, c.checks, c.retests);
        !error.empty() && out.resource_error.empty())
      out.resource_error = std::move(error);
  sh.judge.judge_agreement();
  finish(out, sh, c.verify ? c.checks : std::vector<Check>{});
  note_throughput(out.threads, work0);
  out.checked = c.verify;
  return out;
}

RunOutcome run_verify(const Machine& m, const std::vector<unsigned>& cpus, const std::vector<Check>& checks,
                      unsigned rounds, unsigned retests, const RoundProgress& progress,
                      const std::function<bool()>& stop_early,
                      const std::vector<std::pair<unsigned, std::string>>& barred) {
  RunOutcome out;
  const auto work0 = work_so_far();
  Shared sh;
  for (const auto& [cpu, check] : barred) sh.judge.bar(cpu, check);
  out.threads.resize(cpus.size());
  for (size_t i = 0; i < cpus.size(); ++i) out.threads[i].cpu = cpus[i];
  out.started = true;
  for (unsigned round = 0;
       round < rounds && !interrupt_requested() && !(stop_early && stop_early()) && out.resource_error.empty();
       ++round) {
    std::vector<std::thread> threads;
    std::optional<InterruptsBlocked> blocked;
    blocked.emplace(); // the checking threads inherit it
    for (size_t i = 0; i < cpus.size() && out.resource_error.empty(); ++i)
      start_thread(threads, out, cpus[i], [&, i, round] {
        ThreadResult& r = out.threads[i];
        const std::string pin = pin_current_thread(m, cpus[i]);
        if (!pin.empty()) r.pin_error = pin;
        const double cpu0 = thread_cpu_seconds();
        const auto wall0 = Clock::now();
        check_round(sh.judge, checks, cpus[i], round, seconds_since(sh.start));
        r.cpu_seconds += thread_cpu_seconds() - cpu0;
        r.wall_seconds += std::chrono::duration<double>(Clock::now() - wall0).count();
        r.judged_seconds = r.wall_seconds; // the round is checked passes back to back
        r.runs += checks.size();
      });
    blocked.reset(); // the controlling thread takes the signals while it waits
    for (auto& t : threads) t.join();
    if (progress) progress(round + 1, rounds);
  }
  out.interrupted = interrupt_requested();
  sh.judge.judge_agreement();
  if (!out.interrupted)
    if (std::string error = retest_failures(m, sh.judge, checks, retests); !error.empty() && out.resource_error.empty())
      out.resource_error = std::move(error);
  // The checks' digests are the report's references and failures.
  const std::string no_result(1, '-'); // not a literal: GCC 12 warns falsely on assigning one here
  for (ThreadResult& r : out.threads) {
    for (Workload w : supported_workloads())
      if (info(w).vector) r.workloads.push_back(w);
    r.result = no_result;
  }
  out.elapsed_seconds = seconds_since(sh.start);
  finish(out, sh, checks);
  note_throughput(out.threads, work0);
  return out;
}

} // namespace kxstress
