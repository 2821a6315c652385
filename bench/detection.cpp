// Detection-rate benchmark: random single-bit corruptions of one result of
// each checked workload (through the fault-injection seam), and the same
// harness on today's known answers (the library's warm-up, driven through
// the scalar model of tests/model with one accumulator bit flipped at a
// random step). Also the fraction of float operations with normal operands,
// the pass times, a checked pass's arithmetic throughput beside the
// library's kernel of the same level (one CPU, then every CPU this process
// may use, each pinned) and, where powercap or hwmon can be read, the
// package power of each. Prints a Markdown report.
// Then every other check of the catalogue on full passes: single-bit flips
// and the known-defect signatures each reproduces, and one round of the
// whole catalogue timed against its budget.
//   kx_detection [--trials N (0: throughput only)] [--catalogue-trials N (0: pass times only)]
//                [--threads T] [--seconds S] [--rounds R]
//                [--catalogue-only | --round-only | --fp64-throughput-only | --throughput-only]
#include <sched.h>
#include <time.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "check/block_pass.h"
#include "check/catalogue.h"
#include "check/digest.h"
#include "check/fp64/fp64.h"
#include "check/kinds.h"
#include "fp64_kernels.h"
#include "model/check_model.h"
#include "model/vector_model.h"
#include "package_power.h"
#include "peaks.h"
#include "platform/cpu_features.h"
#include "vector/kernel_hooks.h"
#include "vector/kernels.h"

void scalar_detection(uint64_t trials, unsigned threads); // detection_scalar.cpp

namespace {

using namespace kxstress::check;
using Clock = std::chrono::steady_clock;

unsigned lanes_of(Kind k) { return k == Kind::Sse2 ? 4 : k == Kind::Avx512 ? 16 : 8; }
bool fused(Kind k) { return k == Kind::AvxFma || k == Kind::Avx2 || k == Kind::Avx512; }

// Trials run on shorter passes than the shipped ones (same steps, same
// digest, fewer of them) so that tens of thousands fit in minutes.
uint64_t trial_size(Kind k, bool portable) {
  if (k == Kind::Memory) return pass_size(k) / 16;
  return portable ? 200 : pass_size(k) / 10;
}

struct Rate {
  uint64_t trials = 0, detected = 0, attributed = 0;
};

template <class Fn> void parallel(unsigned threads, uint64_t trials, Fn fn) {
  std::atomic<uint64_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::mt19937_64 rng(0xDE7EC7ull * (t + 1));
      for (uint64_t i; (i = next.fetch_add(1)) < trials;) fn(rng, t);
    });
  for (auto& th : pool) th.join();
}

// One pass of a checked workload, natively or (AVX-512 here without it)
// over SIMDe; checkpoints only, which is what attribution needs.
std::array<uint64_t, kCheckpoints> pass(Kind k, bool portable, uint64_t size, void* scratch, const Fault* f) {
  if (!portable) return run_sized(k, scratch, size, f).checkpoints;
  VectorStart start;
  make_start(k, start);
  VectorPass p{&start, size, f, {}};
  const uint32_t saved = _mm_getcsr();
  _mm_setcsr(kPassMxcsr);
  avx512_portable_pass(p);
  _mm_setcsr(saved);
  std::array<uint64_t, kCheckpoints> c;
  for (unsigned i = 0; i < kCheckpoints; ++i) c[i] = p.checkpoints[i];
  return c;
}

// Which results a trial corrupts: any, uniformly; or only those a vector
// pass does not fold where they are made (the perturbed chain's last result,
// the xorshift results, m and e, at a random step), each reaching the digest
// through bijections; or the last xorshift result of a checkpoint's last step
// in a bit the mantissa mask drops, which only the checkpoint's fold of u sees.
enum class Target { Any, Deferred, CheckpointEnd };

Fault draw_fault(Kind k, uint64_t size, Target target, std::mt19937_64& rng) {
  const uint64_t results = results_of(k, size);
  const unsigned width = k == Kind::Memory ? 64 : 32 * lanes_of(k);
  if (target == Target::Any || k == Kind::Memory) return {rng() % results, static_cast<unsigned>(rng() % width)};
  const uint64_t per_step = results / (kCheckpoints * size);
  if (target == Target::CheckpointEnd) {
    const uint64_t c = rng() % kCheckpoints;
    const unsigned lane = static_cast<unsigned>(rng() % lanes_of(k));
    return {(c + 1) * size * per_step - 4, 32 * lane + 23 + static_cast<unsigned>(rng() % 9)};
  }
  const uint64_t step = rng() % (kCheckpoints * size);
  const uint64_t chain = step % 8;
  const uint64_t last_of_chain = fused(k) ? 8 + chain : 16 + 2 * chain + 1; // round 1's result of chain j
  const uint64_t choice = rng() % 6;
  const uint64_t index = choice == 0 ? last_of_chain : per_step - 7 + choice; // u three times, m, e
  return {step * per_step + index, static_cast<unsigned>(rng() % width)};
}

Rate checked_rate(Kind k, bool portable, uint64_t trials, unsigned threads, Target target = Target::Any) {
  const uint64_t size = trial_size(k, portable);
  const uint64_t results = results_of(k, size);
  std::vector<void*> scratch(threads);
  for (auto& s : scratch) s = KX_AllocBuffer(memory_bytes());
  const auto clean = pass(k, portable, size, scratch[0], nullptr);
  std::atomic<uint64_t> detected{0}, attributed{0};
  parallel(threads, trials, [&](std::mt19937_64& rng, unsigned t) {
    const Fault f = draw_fault(k, size, target, rng);
    const auto bad = pass(k, portable, size, scratch[t], &f);
    unsigned first = kCheckpoints;
    for (unsigned c = 0; c < kCheckpoints && first == kCheckpoints; ++c)
      if (bad[c] != clean[c]) first = c;
    // The digest reduces all checkpoints: it differs exactly when one does.
    if (first < kCheckpoints) detected.fetch_add(1);
    if (first == f.op / (results / kCheckpoints)) attributed.fetch_add(1);
  });
  for (auto s : scratch) KX_FreeBuffer(s);
  return {trials, detected.load(), attributed.load()};
}

// Today's known answer: the warm-up's result float, with one bit of one
// accumulator lane flipped before a random step of the 4096.
struct Warmup {
  model::Kernel kernel;
  const char* name;
};

float finish(model::VectorModel m, uint32_t from) {
  for (uint32_t s = from; s < 4096; ++s) m.step();
  if (m.kernel != model::Kernel::Avx2) m.step_counter = 0;
  m.clamp_all();
  return ((m.acc[0][0] + m.acc[1][0]) + m.acc[2][0]) + m.acc[3][0];
}

struct WarmupResult {
  Rate rate;
  double normal_fraction; // accumulator lanes normal, over all warm-up steps
};

WarmupResult warmup_rate(model::Kernel kernel, uint64_t trials, unsigned threads) {
  const uint32_t saved = _mm_getcsr();
  _mm_setcsr(0x9FC0); // the runs' word: flush-to-zero, denormals-are-zero
  std::vector<model::VectorModel> before;
  before.reserve(4096);
  model::VectorModel m(kernel);
  uint64_t lanes = 0, normal = 0;
  for (uint32_t s = 0; s < 4096; ++s) {
    before.push_back(m);
    m.step();
    for (int k = 0; k < 16; ++k)
      for (int l = 0; l < m.lanes; ++l, ++lanes) normal += std::fpclassify(m.acc[k][l]) == FP_NORMAL;
  }
  const float clean = finish(model::VectorModel(kernel), 0);
  uint32_t clean_bits;
  std::memcpy(&clean_bits, &clean, 4);
  std::atomic<uint64_t> detected{0};
  parallel(threads, trials, [&](std::mt19937_64& rng, unsigned) {
    _mm_setcsr(0x9FC0);
    const uint32_t step = rng() % 4096;
    model::VectorModel t = before[step];
    const int k = static_cast<int>(rng() % 16), lane = static_cast<int>(rng() % t.lanes);
    uint32_t bits;
    std::memcpy(&bits, &t.acc[k][lane], 4);
    bits ^= uint32_t{1} << (rng() % 32);
    std::memcpy(&t.acc[k][lane], &bits, 4);
    const float r = finish(t, step);
    uint32_t rb;
    std::memcpy(&rb, &r, 4);
    if (rb != clean_bits) detected.fetch_add(1);
  });
  _mm_setcsr(saved);
  return {{trials, detected.load(), 0}, double(normal) / double(lanes)};
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// n steps of the library's kernel at one level, from its initial state.
void library_steps(Kind k, uint32_t n) {
  switch (k) {
  case Kind::Sse2: {
    kx::vector::Storage4 storage;
    kx::sse2::hooks().init(storage);
    kx::sse2::hooks().steps(storage, n);
    break;
  }
  case Kind::Avx:
  case Kind::AvxFma: {
    const auto& hooks = kx::avx::hooks(k == Kind::AvxFma);
    kx::vector::Storage8 storage;
    hooks.init(storage);
    hooks.steps(storage, n);
    break;
  }
  case Kind::Avx2: {
    kx::vector::Storage8 storage;
    kx::avx2::hooks().init(storage);
    kx::avx2::hooks().steps(storage, n);
    break;
  }
  case Kind::Avx512: {
    kx::vector::Storage16 storage;
    kx::avx512::hooks().init(storage);
    kx::avx512::hooks().steps(storage, n);
    break;
  }
  default:
    break;
  }
}

// Float arithmetic results per step, lane by lane (a fused multiply-add counts once).
double library_ops_per_step(Kind k) {
  switch (k) {
  case Kind::Sse2:
    return 40 * 4; // 16 multiplies and 16 adds in the chains, 8 adds across
  case Kind::Avx:
    return 64 * 8; // two rounds of 16 multiplies and 16 adds
  case Kind::AvxFma:
    return 48 * 8; // three rounds of 16 fused multiply-adds
  case Kind::Avx2:
    return 52 * 8; // three rounds of 16 and 4 across the halves
  case Kind::Avx512:
    return 32 * 16;
  default:
    return 0;
  }
}
double checked_ops_per_step(Kind k) { return (fused(k) ? 16 : 32) * lanes_of(k); } // two rounds of eight chains

// The CPUs this process may use, in order.
std::vector<unsigned> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<unsigned> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (unsigned c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  if (cpus.empty()) cpus.push_back(0);
  return cpus;
}

void pin_to(unsigned cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

struct Throughput {
  double results_per_s = 0; // summed over the threads
  double watts = -1;        // package power over the window; negative: unreadable
};

// The calling thread's own CPU time: on a shared machine, the time this
// thread actually ran, without the slices other work took from its CPU.
double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// `threads` threads, each pinned to one of `cpus`, repeat `unit` (which
// returns the float results it computed) for about `seconds` after a common
// start; every thread's results over its own CPU time, summed.
template <class Unit>
Throughput measure(const std::vector<unsigned>& cpus, unsigned threads, double seconds, PackagePower& power,
                   Unit unit) {
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> rate(threads, 0);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      pin_to(cpus[t % cpus.size()]);
      unit(); // first touch, warm caches and clocks
      ready.fetch_add(1);
      while (!go.load()) {
      }
      const auto end = Clock::now() + std::chrono::duration<double>(seconds);
      const double c0 = thread_seconds();
      double results = 0;
      do results += unit();
      while (Clock::now() < end);
      rate[t] = results / (thread_seconds() - c0);
    });
  while (ready.load() < threads) std::this_thread::yield();
  power.begin();
  const auto w0 = Clock::now();
  go.store(true);
  for (auto& th : pool) th.join();
  Throughput out;
  out.watts = power.watts(std::chrono::duration<double>(Clock::now() - w0).count());
  for (double r : rate) out.results_per_s += r;
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A checked pass, or 2^14 library steps: one unit of measure() each.
double checked_unit(Kind k) {
  (void)run(k, nullptr); // a vector pass needs no scratch
  return checked_ops_per_step(k) * double(kCheckpoints * pass_size(k));
}
double library_unit(Kind k) {
  constexpr uint32_t n = 1 << 14;
  const uint32_t saved = _mm_getcsr();
  _mm_setcsr(0x9FC0); // the runs' word
  library_steps(k, n);
  _mm_setcsr(saved);
  return library_ops_per_step(k) * n;
}

// The fp64 widths: the checked pass (a shipped pass through run_pass) and
// the double-precision kernel of the same shape, behind the check's gate.
struct Fp64Width {
  const char* check; // its descriptor
  unsigned lanes;
  bool fused;
  void (*kernel)(uint32_t n);
};
const Fp64Width kFp64Widths[] = {{"fp64-sse2", 2, false, &fp64_kernels::sse2},
                                 {"fp64-avx", 4, false, &fp64_kernels::avx},
                                 {"fp64-avx2", 4, true, &fp64_kernels::avx2},
                                 {"fp64-avx512", 8, true, &fp64_kernels::avx512}};

// The peak kernel of a float level, and of an fp64 width (peaks.h): the
// same width's multiply-add alone, the instruction set's own file.
double (*peak_of(Kind k))(uint64_t) {
  switch (k) {
  case Kind::Sse2:
    return &peaks::sse2_f32;
  case Kind::Avx:
    return &peaks::avx_f32;
  case Kind::AvxFma:
  case Kind::Avx2:
    return &peaks::fma256_f32;
  case Kind::Avx512:
    return &peaks::avx512_f32;
  default:
    return nullptr;
  }
}
double (*fp64_peak_of(const Fp64Width& w))(uint64_t) {
  return w.lanes == 2   ? &peaks::sse2_f64
         : w.lanes == 8 ? &peaks::avx512_f64
         : w.fused      ? &peaks::fma256_f64
                        : &peaks::avx_f64;
}
// 2^20 steps of twelve chains: about a millisecond, one unit of measure().
double peak_unit(double (*peak)(uint64_t)) { return peak(uint64_t{1} << 20); }

// One row of the peak and power tables: medians over the rounds.
struct LimitRow {
  std::string name;
  double checked1, peak1, checkedn, peakn;
  double checked_w, kernel_w, peak_w;
};
std::vector<LimitRow> limit_rows;

double fp64_checked_unit(const Fp64Width& w, const Descriptor& d) {
  (void)run_pass(d, 0);
  return double(fp64_step_arithmetic(w.lanes)) * double(kCheckpoints * kFp64Steps);
}
double fp64_kernel_unit(const Fp64Width& w) {
  constexpr uint32_t n = 1 << 14;
  const uint32_t saved = _mm_getcsr();
  _mm_setcsr(0x9FC0); // the runs' word, as the library kernel runs
  w.kernel(n);
  _mm_setcsr(saved);
  return fp64_kernels::results_per_step(w.lanes, w.fused) * n;
}

// The fp64 checks' double results per second beside the kernel's, one CPU
// and all, interleaved over rounds, medians.
void fp64_section(const std::vector<unsigned>& cpus, PackagePower& meter, unsigned rounds, double seconds) {
  const unsigned n = static_cast<unsigned>(cpus.size());
  std::printf("\n## Double results per second against a double-precision kernel of the same shape (%u rounds of "
              "%.1f s, medians)\n\n",
              rounds, seconds);
  std::printf("Double arithmetic results (multiply, add, fused multiply-add; vector and scalar), lane by lane, a fused "
              "multiply-add counting once, per second of each thread's own CPU time, summed over the threads; each "
              "thread pinned to its own CPU. All CPUs: %u. Kernel: bench/fp64_kernel_*.cpp.\n\n",
              n);
  std::printf("| width | checked, 1 CPU | kernel, 1 CPU | ratio, 1 CPU | checked, %u CPUs | kernel, %u CPUs | "
              "ratio, %u CPUs |\n|---|---|---|---|---|---|---|\n",
              n, n, n);
  for (const Fp64Width& w : kFp64Widths) {
    const Descriptor& d = *find(w.check);
    if (const std::string why = d.gate(kxstress::platform::features()); !why.empty()) {
      std::printf("| %s | (not on this processor: %s) | | | | | |\n", w.check, why.c_str());
      continue;
    }
    std::vector<double> c1, k1, p1, cn, kn, pn, cw, kw, pw;
    const auto peak = fp64_peak_of(w);
    for (unsigned r = 0; r < rounds; ++r) {
      c1.push_back(measure(cpus, 1, seconds, meter, [&] { return fp64_checked_unit(w, d); }).results_per_s);
      k1.push_back(measure(cpus, 1, seconds, meter, [&] { return fp64_kernel_unit(w); }).results_per_s);
      p1.push_back(measure(cpus, 1, seconds, meter, [&] { return peak_unit(peak); }).results_per_s);
      const Throughput c = measure(cpus, n, seconds, meter, [&] { return fp64_checked_unit(w, d); });
      const Throughput k = measure(cpus, n, seconds, meter, [&] { return fp64_kernel_unit(w); });
      const Throughput p = measure(cpus, n, seconds, meter, [&] { return peak_unit(peak); });
      cn.push_back(c.results_per_s), kn.push_back(k.results_per_s), pn.push_back(p.results_per_s);
      cw.push_back(c.watts), kw.push_back(k.watts), pw.push_back(p.watts);
    }
    std::printf("| %s | %.3g | %.3g | %.2f | %.3g | %.3g | %.2f |\n", w.check, median(c1), median(k1),
                median(c1) / median(k1), median(cn), median(kn), median(cn) / median(kn));
    limit_rows.push_back({w.check, median(c1), median(p1), median(cn), median(pn), median(cw), median(kw), median(pw)});
    std::fflush(stdout);
  }
}

// A catalogue check's pass, natively through run_pass, or over SIMDe for an
// AVX-512 check this processor lacks (null when neither can run).
using PassFn = Result (*)(unsigned seed, const Fault* f);

Result fp64_avx512_portable(unsigned seed, const Fault* f) {
  Fp64Start start;
  make_fp64_start_for_tests(fp64_seed(8, seed), start);
  Fp64Pass p{&start, kFp64Steps, f, {}};
  const uint32_t saved = _mm_getcsr();
  _mm_setcsr(kPassMxcsr);
  fp64_avx512_portable_pass(p);
  _mm_setcsr(saved);
  Result r;
  r.ran = true;
  for (unsigned i = 0; i < kCheckpoints; ++i) r.checkpoints[i] = p.checkpoints[i];
  r.digest = reduce(r.checkpoints.data(), kCheckpoints);
  return r;
}

// The AVX-512 block checks (avx512-extended, avx512-vnni, avx512-bf16, clmul-vpclmul512, aes-vaes512)
// over SIMDe.
template <void (*kPass)(BlockPass&), uint64_t kSteps> Result block_portable(unsigned seed, const Fault* f) {
  BlockPass p{seed, kSteps, f, {}, 0};
  kPass(p);
  Result r;
  r.ran = true;
  for (unsigned i = 0; i < kCheckpoints; ++i) r.checkpoints[i] = p.checkpoints[i];
  r.digest = reduce(r.checkpoints.data(), kCheckpoints);
  return r;
}

PassFn portable_of(const Descriptor& d) {
  if (std::strcmp(d.name, "fp64-avx512") == 0) return &fp64_avx512_portable;
  if (std::strcmp(d.name, "avx512-extended") == 0)
    return &block_portable<avx512_extended_portable_pass, kAvx512ExtendedSteps>;
  if (std::strcmp(d.name, "avx512-vnni") == 0) return &block_portable<avx512_vnni_portable_pass, kAvx512VnniSteps>;
  if (std::strcmp(d.name, "clmul-vpclmul512") == 0)
    return &block_portable<clmul_vpclmul512_portable_pass, kClmulBlocks>;
  if (std::strcmp(d.name, "avx512-bf16") == 0) return &block_portable<avx512_bf16_portable_pass, kAvx512Bf16Steps>;
  // SIMDe has no VAES: the 512-bit rounds there are AES-NI's, lane by lane.
  if (std::strcmp(d.name, "aes-vaes512") == 0) return &block_portable<aes_vaes512_portable_pass, kAesBlocks>;
  return nullptr;
}

bool legacy(const Descriptor& d) {
  for (const Info& i : all())
    if (&descriptor_of(i.kind) == &d) return true;
  return false;
}

// Trials of one fault shape on full shipped passes: a random seed, a random
// result and bit. Detected: the digest differs from the seed's clean one;
// attributed: the first bad checkpoint is the one holding the result.
Rate catalogue_rate(const Descriptor& d, PassFn portable, Signature sig, uint64_t trials, unsigned threads) {
  std::vector<Result> clean(d.seeds);
  for (unsigned s = 0; s < d.seeds; ++s) clean[s] = portable ? portable(s, nullptr) : run_pass(d, s);
  std::atomic<uint64_t> detected{0}, attributed{0};
  parallel(threads, trials, [&](std::mt19937_64& rng, unsigned) {
    const unsigned seed = static_cast<unsigned>(rng() % d.seeds);
    const Fault f{rng() % d.results, static_cast<unsigned>(rng() % d.result_bits), sig};
    const Result r = portable ? portable(seed, &f) : run_pass(d, seed, &f);
    Reference ref{clean[seed].digest, {}};
    for (unsigned i = 0; i < kCheckpoints; ++i) ref.checkpoints[i] = clean[seed].checkpoints[i];
    if (r.digest != ref.digest || r.memory_mismatches != 0) detected.fetch_add(1);
    if (sig == Signature::Flip && first_bad_checkpoint(ref, r) == checkpoint_of(d, f.op)) attributed.fetch_add(1);
  });
  return {trials, detected.load(), attributed.load()};
}

std::string percent(const Rate& r) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f%% (%llu/%llu)", 100.0 * double(r.detected) / double(r.trials),
                static_cast<unsigned long long>(r.detected), static_cast<unsigned long long>(r.trials));
  return buf;
}

void round_section();

// --check NAME (repeatable): the catalogue section's rows for those checks alone.
std::vector<std::string> only_checks;

bool wanted(const Descriptor& d) {
  return only_checks.empty() || std::find(only_checks.begin(), only_checks.end(), d.name) != only_checks.end();
}

void catalogue_section(uint64_t trials, unsigned threads) {
  const kxstress::platform::Features& feat = kxstress::platform::features();
  if (trials == 0) { // --catalogue-trials 0: the pass times alone
    round_section();
    return;
  }
  std::printf("\n## Catalogue checks: faults seen (%llu trials per row, full passes, random seed, %u threads)\n\n",
              static_cast<unsigned long long>(trials), threads);
  std::printf("| check | unit | fault | detected | first bad checkpoint right |\n|---|---|---|---|---|\n");
  for (const Descriptor* d : catalogue()) {
    if (legacy(*d) || !wanted(*d)) continue; // legacy: above, on shorter passes
    const bool native = d->gate(feat).empty();
    const PassFn portable = native ? nullptr : portable_of(*d);
    if (!native && portable == nullptr) {
      std::printf("| %s | %s | (not on this processor: %s) | | |\n", d->name, d->unit, d->gate(feat).c_str());
      continue;
    }
    const char* over = native ? "" : " (over SIMDe)";
    const Rate flip = catalogue_rate(*d, portable, Signature::Flip, trials, threads);
    std::printf("| %s%s | %s | single-bit flip | %s | %.2f%% |\n", d->name, over, d->unit, percent(flip).c_str(),
                100.0 * double(flip.attributed) / double(flip.trials));
    for (unsigned sig = 1; sig < sizeof kSignatureNames / sizeof kSignatureNames[0]; ++sig) {
      if ((d->signatures & (1u << sig)) == 0) continue;
      const Rate r = catalogue_rate(*d, portable, static_cast<Signature>(sig), trials, threads);
      std::printf("| %s%s | %s | signature %s | %s | |\n", d->name, over, d->unit, kSignatureNames[sig],
                  percent(r).c_str());
    }
    std::fflush(stdout);
  }

  round_section();
}

// The budget: one round of every check this processor supports, on one
// thread, as a CPU runs it (median of 5 passes per check after one to warm up).
void round_section() {
  const kxstress::platform::Features& feat = kxstress::platform::features();
  std::printf("\n## One round of the catalogue on one CPU\n\n| check | unit | pass (median of 5) |\n|---|---|---|\n");
  double total = 0;
  for (const Descriptor* d : catalogue()) {
    if (!d->gate(feat).empty()) continue;
    run_pass(*d, 0);
    std::vector<double> t;
    for (unsigned rep = 0; rep < 5; ++rep) {
      const auto t0 = Clock::now();
      run_pass(*d, rep + 1);
      t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double ms = median_ms(t);
    total += ms;
    std::printf("| %s | %s | %.1f ms |\n", d->name, d->unit, ms);
  }
  std::printf("\nOne round of every supported catalogue check: %.0f ms on one CPU (budget: 500 ms).\n", total);
}

// stress-ng's matrix product on every CPU, the hottest of its CPU methods:
// package power over its window, negative when unreadable.
double matrixprod_watts(unsigned n, double seconds, PackagePower& power) {
  if (!power.readable()) return -1;
  char cmd[160];
  std::snprintf(cmd, sizeof cmd, "stress-ng --cpu %u --cpu-method matrixprod -t %us --quiet >/dev/null 2>&1", n,
                static_cast<unsigned>(std::max(1.0, seconds)));
  power.begin();
  const auto t0 = Clock::now();
  if (std::system(cmd) != 0) return -1;
  return power.watts(std::chrono::duration<double>(Clock::now() - t0).count());
}

void limits_tables(unsigned n, PackagePower& meter, double seconds) {
  std::printf("\n## Checked against the core's peak (same rounds, medians)\n\n");
  std::printf("Peak: twelve independent register chains of the width's multiply-add alone, no memory "
              "(bench/peak_*.cpp): a fused multiply-add where the width has FMA, else a multiply and an add, "
              "each counted. Measured as the checks are, interleaved with them.\n\n");
  std::printf("| check | checked, 1 CPU | peak, 1 CPU | checked / peak, 1 CPU | checked, %u CPUs | peak, %u CPUs | "
              "checked / peak, %u CPUs |\n|---|---|---|---|---|---|---|\n",
              n, n, n);
  for (const LimitRow& r : limit_rows)
    std::printf("| %s | %.3g | %.3g | %.2f | %.3g | %.3g | %.2f |\n", r.name.c_str(), r.checked1, r.peak1,
                r.checked1 / r.peak1, r.checkedn, r.peakn, r.checkedn / r.peakn);

  std::printf("\n## Package power, all CPUs\n\n");
  if (!meter.readable()) {
    std::printf("Package power: unavailable (%s).\n", meter.source().c_str());
    return;
  }
  std::printf("From %s, over the same windows as the all-CPU rates (medians).\n\n", meter.source().c_str());
  std::printf("| check | checked W | kernel W | peak W | checked / peak |\n|---|---|---|---|---|\n");
  for (const LimitRow& r : limit_rows)
    std::printf("| %s | %.1f | %.1f | %.1f | %.2f |\n", r.name.c_str(), r.checked_w, r.kernel_w, r.peak_w,
                r.checked_w / r.peak_w);
  std::printf("| stress-ng --cpu %u --cpu-method matrixprod | | | %.1f | |\n", n, matrixprod_watts(n, seconds, meter));
}

// Checked passes beside the library's kernel of the same level and beside
// the width's peak, interleaved over rounds (this kind of machine drifts
// within minutes), medians; then fp64 likewise; then the peak and power tables.
void throughput_section(unsigned rounds, double seconds) {
  // Checked passes and the library's kernel of the same level, interleaved
  // over rounds (this kind of machine drifts within minutes), medians.
  const std::vector<unsigned> cpus = allowed_cpus();
  const unsigned n = static_cast<unsigned>(cpus.size());
  PackagePower meter(kxstress::telemetry::Root("/"));
  std::printf("\n## Float results per second against the library kernel (%u rounds of %.1f s, medians)\n\n", rounds,
              seconds);
  std::printf("Float arithmetic results, lane by lane (a fused multiply-add counts once), per second of each "
              "thread's own CPU time, summed over the threads; each thread pinned to its own CPU. All CPUs: %u.\n\n",
              n);
  std::printf("| level | checked, 1 CPU | library, 1 CPU | ratio, 1 CPU | checked, %u CPUs | library, %u CPUs | "
              "ratio, %u CPUs |\n|---|---|---|---|---|---|---|\n",
              n, n, n);
  for (const Info& i : all()) {
    if (i.kind == Kind::Memory) continue;
    if (!supported(i.kind)) {
      std::printf("| %s | (not on this processor) | | | | | |\n", i.name);
      continue;
    }
    std::vector<double> c1, l1, p1, cn, ln, pn, cw, lw, pw;
    const auto peak = peak_of(i.kind);
    for (unsigned r = 0; r < rounds; ++r) {
      c1.push_back(measure(cpus, 1, seconds, meter, [&] { return checked_unit(i.kind); }).results_per_s);
      l1.push_back(measure(cpus, 1, seconds, meter, [&] { return library_unit(i.kind); }).results_per_s);
      p1.push_back(measure(cpus, 1, seconds, meter, [&] { return peak_unit(peak); }).results_per_s);
      const Throughput c = measure(cpus, n, seconds, meter, [&] { return checked_unit(i.kind); });
      const Throughput l = measure(cpus, n, seconds, meter, [&] { return library_unit(i.kind); });
      const Throughput p = measure(cpus, n, seconds, meter, [&] { return peak_unit(peak); });
      cn.push_back(c.results_per_s), ln.push_back(l.results_per_s), pn.push_back(p.results_per_s);
      cw.push_back(c.watts), lw.push_back(l.watts), pw.push_back(p.watts);
    }
    std::printf("| %s | %.3g | %.3g | %.2f | %.3g | %.3g | %.2f |\n", i.name, median(c1), median(l1),
                median(c1) / median(l1), median(cn), median(ln), median(cn) / median(ln));
    limit_rows.push_back({i.name, median(c1), median(p1), median(cn), median(pn), median(cw), median(lw), median(pw)});
    std::fflush(stdout);
  }

  fp64_section(cpus, meter, rounds, seconds);

  limits_tables(n, meter, seconds);
}

} // namespace

int main(int argc, char** argv) {
  uint64_t trials = 10000, catalogue_trials = 2000;
  unsigned threads = 4;
  double seconds = 1;
  unsigned rounds = 3;
  bool only_catalogue = false, only_round = false, only_fp64 = false, only_throughput = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--catalogue-only") == 0) only_catalogue = true;
    if (std::strcmp(argv[i], "--round-only") == 0) only_round = true;
    if (std::strcmp(argv[i], "--fp64-throughput-only") == 0) only_fp64 = true;
    if (std::strcmp(argv[i], "--throughput-only") == 0) only_throughput = true;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--catalogue-trials") == 0) catalogue_trials = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::strtod(argv[i + 1], nullptr);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    if (std::strcmp(argv[i], "--trials") == 0) trials = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--threads") == 0) threads = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    if (std::strcmp(argv[i], "--check") == 0) only_checks.emplace_back(argv[i + 1]);
  }
  threads = std::max(1u, threads);
  if (only_fp64) {
    PackagePower meter(kxstress::telemetry::Root("/"));
    fp64_section(allowed_cpus(), meter, rounds, seconds);
    limits_tables(static_cast<unsigned>(allowed_cpus().size()), meter, seconds);
    return 0;
  }
  if (only_throughput) {
    throughput_section(rounds, seconds);
    return 0;
  }
  if (only_round) {
    round_section();
    return 0;
  }
  if (only_catalogue) {
    catalogue_section(catalogue_trials, threads);
    if (only_checks.empty()) scalar_detection(catalogue_trials, threads);
    return 0;
  }

  if (trials > 0) { // --trials 0: the throughput alone
    std::printf("## Single-bit corruptions seen (%llu random trials per workload, %u threads)\n\n",
                static_cast<unsigned long long>(trials), threads);
    std::printf(
        "| workload | checked pass: detected | first bad checkpoint right | today's known answer: detected |\n");
    std::printf("|---|---|---|---|\n");
    const Warmup warmups[] = {{model::Kernel::Sse2, "sse2"},
                              {model::Kernel::AvxPlain, "avx"},
                              {model::Kernel::AvxFma, "avx-fma"},
                              {model::Kernel::Avx2, "avx2"},
                              {model::Kernel::Avx512, "avx512"}};
    double warm_normal[5] = {};
    for (const Info& i : all()) {
      const bool portable = i.kind == Kind::Avx512 && !supported(i.kind);
      if (!supported(i.kind) && !portable) {
        std::printf("| %s | (not on this processor) | | |\n", i.name);
        continue;
      }
      const Rate c = checked_rate(i.kind, portable, trials, threads);
      std::string today = "(no known answer: never checked)";
      if (i.kind != Kind::Memory) {
        const unsigned w = static_cast<unsigned>(i.kind);
        const WarmupResult wr = warmup_rate(warmups[w].kernel, trials, threads);
        warm_normal[w] = wr.normal_fraction;
        char buf[96];
        std::snprintf(buf, sizeof buf, "%.2f%% (%llu/%llu)", 100.0 * double(wr.rate.detected) / double(wr.rate.trials),
                      static_cast<unsigned long long>(wr.rate.detected),
                      static_cast<unsigned long long>(wr.rate.trials));
        today = buf;
      }
      std::printf("| %s%s | %.2f%% (%llu/%llu) | %.2f%% | %s |\n", i.name, portable ? " (over SIMDe)" : "",
                  100.0 * double(c.detected) / double(c.trials), static_cast<unsigned long long>(c.detected),
                  static_cast<unsigned long long>(c.trials), 100.0 * double(c.attributed) / double(c.trials),
                  today.c_str());
      std::fflush(stdout);
    }

    std::printf("\n## Results folded later (%llu trials each)\n\n", static_cast<unsigned long long>(trials));
    std::printf(
        "| workload | y_j, u, m, e at random steps: detected | first bad checkpoint right | u's bits 23-31 on a "
        "checkpoint's last step: detected | first bad checkpoint right |\n|---|---|---|---|---|\n");
    for (const Info& i : all()) {
      if (i.kind == Kind::Memory) continue;
      const bool portable = i.kind == Kind::Avx512 && !supported(i.kind);
      if (!supported(i.kind) && !portable) continue;
      const Rate d = checked_rate(i.kind, portable, trials, threads, Target::Deferred);
      const Rate e = checked_rate(i.kind, portable, trials, threads, Target::CheckpointEnd);
      auto pct = [](uint64_t a, uint64_t b) { return 100.0 * double(a) / double(b); };
      std::printf("| %s%s | %.2f%% (%llu/%llu) | %.2f%% | %.2f%% (%llu/%llu) | %.2f%% |\n", i.name,
                  portable ? " (over SIMDe)" : "", pct(d.detected, d.trials),
                  static_cast<unsigned long long>(d.detected), static_cast<unsigned long long>(d.trials),
                  pct(d.attributed, d.trials), pct(e.detected, e.trials), static_cast<unsigned long long>(e.detected),
                  static_cast<unsigned long long>(e.trials), pct(e.attributed, e.trials));
      std::fflush(stdout);
    }

    std::printf("\n## Float operations with normal operands\n\n");
    std::printf("| workload | checked pass: operations with normal operands and result | today's warm-up: accumulator "
                "lanes normal after each step |\n|---|---|---|\n");
    for (const Info& i : all()) {
      if (i.kind == Kind::Memory) continue;
      check_model::Operands seen;
      check_model::vector_pass(lanes_of(i.kind), fused(i.kind), seed_of(i.kind), pass_size(i.kind), nullptr, &seen);
      std::printf("| %s | %.4f%% of %llu | %.2f%% |\n", i.name, 100.0 * double(seen.normal) / double(seen.float_ops),
                  static_cast<unsigned long long>(seen.float_ops), 100.0 * warm_normal[static_cast<unsigned>(i.kind)]);
    }
  }

  std::printf("\n## Pass time (one core)\n\n| workload | pass (median of 5) | length |\n|---|---|---|\n");
  void* scratch = KX_AllocBuffer(memory_bytes());
  double rotation_ms = 0;
  for (const Info& i : all()) {
    if (!supported(i.kind)) {
      std::printf("| %s | (not on this processor) | |\n", i.name);
      continue;
    }
    std::vector<double> t;
    run(i.kind, scratch); // first touch of the scratch pages
    for (int rep = 0; rep < 5; ++rep) {
      const auto t0 = Clock::now();
      run(i.kind, scratch);
      t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double ms = median_ms(t);
    rotation_ms += ms;
    if (i.kind == Kind::Memory) {
      const double bytes = double(memory_bytes()) * 2 * kMemoryRounds; // fill, seven reads and writes, a read
      std::printf("| memory | %.1f ms | %.1f GB/s moved (%u MiB) |\n", ms, bytes / ms / 1e6,
                  static_cast<unsigned>(memory_bytes() >> 20));
    } else {
      std::printf("| %s | %.1f ms | %llu steps |\n", i.name, ms,
                  static_cast<unsigned long long>(kCheckpoints * pass_size(i.kind)));
    }
  }
  KX_FreeBuffer(scratch);

  throughput_section(rounds, seconds);
  std::printf("\nOne pass of every checked workload this processor runs, one after another: %.0f ms.\n", rotation_ms);
  catalogue_section(catalogue_trials, threads);
  scalar_detection(catalogue_trials, threads);
}
