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

// One named line's counts, a count per CPU of the header; nothing unless
// it is kept and has them all.
void take_line(const char* p, const char* eol, const std::vector<unsigned>& cpus, IrqLines& out) {
  const char* colon = static_cast<const char*>(std::memchr(p, ':', size_t(eol - p)));
  if (colon == nullptr || !kept_line(p, size_t(colon - p))) return;
  CpuMap<uint64_t> counts;
  counts.reserve(cpus.size());
  const char* q = colon + 1;
  for (unsigned cpu : cpus) {
    while (q < eol && *q == ' ') ++q;
    const char* digits = q;
    uint64_t v = 0;
    while (q < eol && *q >= '0' && *q <= '9') v = v * 10 + uint64_t(*q++ - '0');
    // A truncated or malformed line must not shift counts onto other CPUs.
    if (q == digits || (q < eol && *q != ' ')) return;
    counts[cpu] = v;
  }
  out[std::string(p, colon)] = std::move(counts);
}

const char* skip_spaces(const char* p, const char* end) {
  while (p < end && *p == ' ') ++p;
  return p;
}

bool numbered(const char* p, const char* end) { return p < end && *p >= '0' && *p <= '9'; }

} // namespace

// On a server most of the file is numbered interrupts, one line per device
// queue with a count per CPU. The kernel writes them all before the named
// lines (x86 adds its own lines after the last number), so the named lines
// are taken from the start down to the first numbered line and from the end
// back up to the last one: the numbered block between is never scanned.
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
  std::vector<std::pair<const char*, const char*>> named; // in the file's order
  const char* block = end;                                // the first numbered line
  for (p = eol; p < end; p = eol) {
    ++p;
    eol = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    if (eol == nullptr) eol = end;
    const char* s = skip_spaces(p, eol);
    if (numbered(s, eol)) {
      block = p;
      break;
    }
    if (s < eol) named.emplace_back(s, eol);
  }
  const size_t before_block = named.size();
  for (const char* e = end; e > block;) {
    const char* nl = static_cast<const char*>(memrchr(block, '\n', size_t(e - block)));
    const char* s = skip_spaces(nl != nullptr ? nl + 1 : block, e);
    if (numbered(s, e)) break;
    if (s < e) named.emplace_back(s, e);
    if (nl == nullptr) break;
    e = nl;
  }
  std::reverse(named.begin() + std::ptrdiff_t(before_block), named.end());
  for (const auto& [s, e] : named) take_line(s, e, cpus, out);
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
// samples that may pass before the next reading. On a large server a read
// costs milliseconds (about 50 ns a count: 14 ms for 530 lines of 512
// CPUs), so a machine check may show up to 30 samples late there; a full
// sample (a core's edges in screen, the run's end) always reads.
constexpr double kBudgetSeconds = 0.0002;
constexpr unsigned kMaxSkip = 29;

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
