#include "telemetry/interrupts.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kxstress::telemetry {
namespace {

bool kept_line(const char* name, size_t len) {
  for (const char* k : kInterruptLines)
    if (std::strlen(k) == len && std::memcmp(k, name, len) == 0) return true;
  return false;
}

} // namespace

// On a server most of the file is numbered interrupts, one line per device
// queue with a count per CPU: those lines are skipped at their first
// character, and only the named lines wanted are split into numbers.
IrqLines parse_interrupts(const std::string& text) {
  IrqLines out;
  const char* p = text.c_str();
  const char* const end = p + text.size();
  const char* eol = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
  if (eol == nullptr) eol = end;
  std::vector<unsigned> cpus;
  for (const char* w = p; (w = static_cast<const char*>(std::memchr(w, 'C', size_t(eol - w)))) != nullptr;) {
    if (eol - w > 3 && std::memcmp(w, "CPU", 3) == 0 && w[3] >= '0' && w[3] <= '9') {
      char* after = nullptr;
      cpus.push_back(unsigned(std::strtoul(w + 3, &after, 10)));
      w = after;
    } else {
      ++w;
    }
  }
  if (cpus.empty()) return out;
  for (p = eol; p < end; p = eol) {
    ++p;
    eol = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    if (eol == nullptr) eol = end;
    while (p < eol && *p == ' ') ++p;
    if (p == eol || (*p >= '0' && *p <= '9')) continue;
    const char* colon = static_cast<const char*>(std::memchr(p, ':', size_t(eol - p)));
    if (colon == nullptr || !kept_line(p, size_t(colon - p))) continue;
    CpuMap<uint64_t> counts;
    counts.reserve(cpus.size());
    const char* q = colon + 1;
    for (unsigned cpu : cpus) {
      while (q < eol && *q == ' ') ++q;
      const char* digits = q;
      uint64_t v = 0;
      while (q < eol && *q >= '0' && *q <= '9') v = v * 10 + uint64_t(*q++ - '0');
      // A truncated or malformed line must not shift counts onto other CPUs.
      if (q == digits || (q < eol && *q != ' ')) break;
      counts[cpu] = v;
    }
    if (counts.size() == cpus.size()) out[std::string(p, colon)] = std::move(counts);
  }
  return out;
}

InterruptsReader::InterruptsReader(const Root& root) : root_(root), file_(root, "proc/interrupts") {
  status_.name = "machine_checks";
  status_.method = "proc_interrupts";
  const Text t = root_.read("proc/interrupts");
  if (!t.ok()) {
    status_.reason = access_reason(root_, t, "/proc/interrupts");
    return;
  }
  const auto lines = parse_interrupts(t.text);
  if (!lines.count("MCE") && !lines.count("DFR")) {
    status_.reason = absent_reason(root_, "MCE/DFR in /proc/interrupts");
    return;
  }
  status_.available = true;
  std::string names;
  for (const auto& [name, counts] : lines) names += (names.empty() ? "" : " ") + name;
  status_.reason = "/proc/interrupts " + names;
}

// The share of a second one reading may take (0.02% of a CPU), and the most
// samples that may pass before the next reading.
constexpr double kBudgetSeconds = 0.0002;
constexpr unsigned kMaxSkip = 4;

void InterruptsReader::read(Reading& r, double) {
  if (skip_ > 0 && !r.final) {
    --skip_;
    r.irq = last_;
    return;
  }
  const auto t0 = std::chrono::steady_clock::now();
  if (root_.read_into(file_) == Access::Ok) last_ = std::make_shared<const IrqLines>(parse_interrupts(file_.text()));
  r.irq = last_;
  if (root_.is_fixture()) return; // a fixture's samples are steps a test drives: each one reads
  const double cost = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  skip_ = unsigned(std::min<double>(kMaxSkip, std::floor(cost / kBudgetSeconds)));
}

} // namespace kxstress::telemetry
