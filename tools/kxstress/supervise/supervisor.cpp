/*
 * Runs the work in a child process and outlives that process's death. supervise maps a journal and
 * opens a scratch file, starts a worker, and watch polls it until it ends or has to be killed; the
 * worker writes its summary to the file and then sets finished. A good summary from the first
 * worker is the result. Otherwise classify names the loss, a new worker may take up the remaining
 * rounds, and the outcome is read from the journal, which is kept across workers.
 */
#include "supervise/supervisor.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/units.h"
#include "check/catalogue.h"
#include "platform/check_guard.h"
#include "platform/worker_process.h"
#include "report/json_report.h"
#include "run/console.h"
#include "run/interrupt.h"
#include "supervise/handover.h"
#include "supervise/journal_reader.h"

namespace kxstress::supervise {
namespace {

constexpr size_t kHandoverLimit = size_t{256} << 20; // a week on a thousand CPUs stays far below
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr unsigned kMaxWorkers = 64; // a run that loses this many workers ends

bool fault_signal(int sig) { return platform::signal_kind(sig) == platform::SignalKind::Fault; }

std::string cpu_list(const std::vector<PassInProgress>& in) {
  std::string s;
  for (const PassInProgress& p : in)
    s += fmt::format("{}{} ({}{})", s.empty() ? "" : ", ", p.cpu, p.check,
                     p.seed ? fmt::format(" seed {}", *p.seed) : "");
  return s.empty() ? "none" : s;
}

// How the worker watched so far ended, or "" while it runs on.
struct Watch {
  platform::WorkerEnd end;
  std::string hang;                    // why it was ended as a hang
  std::optional<unsigned> hung_cpu;    // the pass that overran its deadline
  bool stopped_outside = false;        // the hang was a stop signal from outside
  bool interrupted = false;            // a second interrupt ended it
  std::vector<PassInProgress> in_pass; // when it ended
  uint64_t resident = 0;
};

Watch watch(long pid, journal::Journal& j, const Supervised& s) {
  Watch w;
  bool stop_sent = false;
  // Beats are timed by when this side sees the value change; the worker's own number is compared
  // for change only.
  uint64_t last_beat = j.head.heartbeat_ns.load(), beat_seen_at = journal::monotonic_ns();
  unsigned tick = 0;
  // From 1 ms up to kPoll: a run of a few milliseconds is not held for a poll.
  auto poll = std::chrono::milliseconds(1);
  for (;;) {
    std::this_thread::sleep_for(poll);
    poll = std::min<std::chrono::milliseconds>(poll * 2, kPoll);
    w.end = platform::poll_worker(pid);
    const uint64_t now = journal::monotonic_ns();
    if (w.end.ended) {
      w.in_pass = passes_in_progress(j, s.cpus, s.checks, now);
      return w;
    }
    // Sampled at each poll while the interval still grows, then at every tenth, about twice a
    // second. A reading of 0 leaves the last known size in place for the report.
    if (++tick % 10 == 1 || poll < kPoll)
      if (const uint64_t r = platform::worker_resident_bytes(pid); r != 0) w.resident = r;
    const int asked = interrupt_count();
    // The first interrupt asks the worker to stop through the journal and the watch goes on; a
    // second one kills it.
    if (asked >= 1 && !stop_sent) {
      j.head.stop.store(1, std::memory_order_release);
      stop_sent = true;
    }
    // Notes the passes as they stand, then kills. The journal is read again here, so the list can
    // differ from the one that showed an overrun.
    auto end_it = [&] {
      w.in_pass = passes_in_progress(j, s.cpus, s.checks, journal::monotonic_ns());
      w.end = platform::kill_worker(pid);
      return w;
    };
    if (asked >= 2) {
      w.interrupted = true;
      return end_it();
    }
    // The beat: a worker held by a debugger is not hung.
    if (const uint64_t beat = j.head.heartbeat_ns.load(std::memory_order_acquire); beat != last_beat)
      last_beat = beat, beat_seen_at = now;
    const char state = platform::worker_state(pid);
    // Each poll in state t restarts the heartbeat clock, so time held by a debugger does not
    // count.
    if (state == 't') beat_seen_at = now;
    if (double(now - beat_seen_at) / 1e9 > kHeartbeatSeconds) {
      w.stopped_outside = state == 'T';
      w.hang = fmt::format("no heartbeat from the worker for {:.0f} s{}", double(now - beat_seen_at) / 1e9,
                           w.stopped_outside ? " (it was stopped by a signal from outside)" : "");
      return end_it();
    }
    if (state == 't') continue;
    // A deadline of 0 sets no limit. A pass with a deadline of 30 s is ended once it has run for
    // more than 30 + kPassGraceSeconds.
    for (const PassInProgress& p : passes_in_progress(j, s.cpus, s.checks, now))
      if (p.deadline > 0 && p.seconds > p.deadline + kPassGraceSeconds) {
        w.hung_cpu = p.cpu;
        w.hang = fmt::format("the {} pass on CPU {} ran {:.0f} s, past its deadline of {:.0f} s", p.check, p.cpu,
                             p.seconds, p.deadline);
        return end_it();
      }
  }
}

// The loss a watched end is, and the finding on a CPU it makes, if any.
WorkerLoss classify(const Watch& w, uint64_t oom_before, std::optional<Failure>& finding, double since_start) {
  WorkerLoss loss;
  for (const PassInProgress& p : w.in_pass) loss.cpus.push_back(p.cpu);
  loss.memory_bytes = w.resident;
  const std::string where = cpu_list(w.in_pass);
  const PassInProgress* blamed = nullptr;
  // The order matters: a worker killed from here also ends by a signal, so the interrupt and hang
  // reasons are tested before the signal is.
  if (w.interrupted) {
    loss.classification = "INTERRUPTED";
    loss.detail = fmt::format("interrupted again: the worker was ended at once; CPUs inside passes: {}", where);
  } else if (!w.hang.empty()) {
    loss.classification = "HANG";
    // An overrun names its CPU. A lost heartbeat names none, so a CPU is blamed only if it was the
    // only one inside a pass and no outside stop signal explains the silence.
    if (w.hung_cpu) {
      for (const PassInProgress& p : w.in_pass)
        if (p.cpu == *w.hung_cpu) blamed = &p;
    } else if (!w.stopped_outside && w.in_pass.size() == 1) {
      blamed = &w.in_pass.front();
    }
    loss.detail = fmt::format("{}: ended; CPUs inside passes: {}", w.hang, where);
  } else if (!w.end.exited) {
    const int sig = w.end.signal;
    loss.signal = signal_name(sig);
    // A CPU is blamed only when the evidence points to one: the single pass with a fault noted, or
    // else the single pass in progress. With faults noted on two CPUs, or two passes and no fault
    // noted, none is blamed and the loss becomes RESOURCE.
    std::vector<const PassInProgress*> faulted;
    for (const PassInProgress& p : w.in_pass)
      if (p.faulted != 0) faulted.push_back(&p);
    if (fault_signal(sig) && faulted.size() == 1)
      blamed = faulted.front();
    else if (fault_signal(sig) && w.in_pass.size() == 1)
      blamed = &w.in_pass.front();
    if (blamed != nullptr) {
      loss.classification = "CRASH";
      loss.detail =
          fmt::format("the worker was killed by {} in the {} pass on CPU {}", loss.signal, blamed->check, blamed->cpu);
    } else if (platform::signal_kind(sig) == platform::SignalKind::Kill && platform::oom_kills() > oom_before) {
      loss.classification = "RESOURCE";
      loss.detail = fmt::format("the worker was killed by the OOM killer while holding {} (not a fault of the "
                                "processor); CPUs inside passes: {}",
                                format_size(w.resident), where);
    } else {
      loss.classification = "RESOURCE";
      loss.detail = fmt::format("the worker was killed by {}; CPUs inside passes: {}", loss.signal, where);
    }
  } else {
    loss.classification = "RESOURCE";
    loss.detail =
        fmt::format("the worker exited with code {} without its summary; CPUs inside passes: {}", w.end.code, where);
  }
  // Only the HANG and CRASH branches set blamed, so other losses make no finding, and supervise
  // then starts no further worker.
  if (blamed != nullptr) {
    loss.cpu = blamed->cpu;
    loss.check = blamed->check;
    loss.seed = blamed->seed;
    Failure f;
    f.cpu = blamed->cpu;
    f.check = blamed->check;
    f.seed = blamed->seed;
    f.seconds = since_start;
    f.time = utc_now();
    f.trap.kind = loss.classification == "CRASH" ? TrapKind::Crash : TrapKind::Hang;
    f.trap.signal = w.end.signal;
    if (blamed->faulted != 0) f.trap.address = blamed->fault_address; // else unknown: 0
    f.trap.seconds = blamed->seconds;
    finding = std::move(f);
  }
  return loss;
}

// The worker's side: beats, runs the plan, hands over.
int worker_main(journal::Journal* j, int fd, const Supervised& s, const Plan& plan) {
  // The hook and the beat take no journal argument, so the journal is attached before either is
  // used.
  journal::attach(j);
  set_fault_hook(journal::fault_seen);
  journal::beat();
  platform::start_heartbeat(journal::beat, 200);
  const Handover h = s.work(plan);
  // finished is set only after the summary is written; its release store pairs with the acquire
  // load in supervise. A failed write exits with code 3 and counts as a loss.
  if (!platform::rewrite_file(fd, handover_text(h))) return 3;
  j->head.finished.store(1, std::memory_order_release);
  return 0;
}

} // namespace

Result supervise(const Supervised& s) {
  Result result;
  auto* j = platform::workers_supported()
                ? static_cast<journal::Journal*>(platform::map_shared(sizeof(journal::Journal)))
                : nullptr;
  const int fd = j != nullptr ? platform::scratch_file() : -1;
  if (j == nullptr || fd < 0) {
    result.handover = s.work(Plan{s.rounds, {}, 0});
    return result;
  }
  std::vector<std::string> names;
  for (const Check& c : s.checks) names.push_back(c.name);
  journal::init(*j, s.cpus, names);
  interrupts_supervised();
  const auto started = std::chrono::steady_clock::now();
  Plan plan{s.rounds, {}, 0};
  std::vector<WorkerLoss> losses;
  std::vector<Failure> findings;
  bool interrupted = false;
  std::string start_error;
  for (;;) {
    // Taken anew for each worker, so that only OOM kills during its life can explain its end.
    const uint64_t oom_before = platform::oom_kills();
    // The journal outlives each worker, so a finished flag left by an earlier one must not vouch
    // for the next.
    j->head.finished.store(0);
    j->head.stop.store(interrupt_count() > 0 ? 1 : 0);
    j->head.heartbeat_ns.store(journal::monotonic_ns());
    j->head.workers.fetch_add(1);
    const long pid = platform::start_worker([&] { return worker_main(j, fd, s, plan); }, start_error);
    if (pid < 0) break;
    const Watch w = watch(pid, *j, s);
    // Exit code, flag and a document that parses are all required. If one is lacking, the end is
    // classified as a loss, even with exit code 0.
    if (w.end.exited && w.end.code == 0 && j->head.finished.load(std::memory_order_acquire) == 1) {
      std::optional<Handover> h = parse_handover(platform::read_file(fd, kHandoverLimit));
      if (h && losses.empty()) {
        if (h->outcome.report.is_object()) {
          RunOutcome one;
          one.workers = 1;
          h->outcome.report["workers"] = json_workers(one);
        }
        result.handover = std::move(h);
        return result;
      }
      if (h) break; // a later worker finished the rest: the journal holds the whole run
    }
    std::optional<Failure> finding;
    const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    WorkerLoss loss = classify(w, oom_before, finding, since);
    say(stderr, "kxstress: {}\n", loss.detail);
    interrupted |= w.interrupted || interrupt_count() > 0;
    losses.push_back(loss);
    if (finding) findings.push_back(*finding);
    // Resumed: verify, after a crash or a hang on one CPU, with rounds left.
    const unsigned done = rounds_done(*j, s.cpus);
    // A finding is needed because it names the CPU and check to bar; without it a new worker would
    // run the same plan again.
    if (!finding || s.rounds == 0 || interrupted || done >= s.rounds || losses.size() >= kMaxWorkers) break;
    plan.barred.emplace_back(finding->cpu, finding->check);
    if (plan.barred.size() >= s.cpus.size() * s.checks.size()) break; // nothing left to run anywhere
    // The round counters are not reset between workers: with 10 rounds asked for and 4 done by the
    // slowest CPU, 6 are left.
    plan.rounds = s.rounds - done;
    ++plan.worker;
    say(stderr, "kxstress: a new worker runs the {} left, {} never again on CPU {}\n", count_of(plan.rounds, "round"),
        finding->check, finding->cpu);
  }
  RunOutcome& o = result.journal;
  o = journal_outcome(*j, s.cpus, s.checks);
  // These findings come from classify and not from the journal, so their failed round and wrong
  // answer are added here.
  for (Failure& f : findings) {
    for (ThreadResult& t : o.threads)
      if (t.cpu == f.cpu) ++t.rounds_failed;
    o.failures.push_back(std::move(f));
    ++o.wrong_answers;
  }
  o.workers = j->head.workers.load();
  o.worker_losses = std::move(losses);
  o.interrupted = interrupted;
  o.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The first such loss supplies the message; a failure to start a worker replaces it below.
  for (const WorkerLoss& l : o.worker_losses)
    if (l.classification == "RESOURCE" || (l.classification == "HANG" && !l.cpu))
      o.resource_error = o.resource_error.empty() ? l.detail : o.resource_error;
  if (!start_error.empty()) o.resource_error = start_error;
  return result;
}

} // namespace kxstress::supervise
