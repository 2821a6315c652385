/*
 * Turns the text of procfs and cgroup files into numbers and paths, and works out from a
 * MemoryRoom how much memory may be taken. It opens no file: callers pass the text in, and the
 * helpers cut it into views that stay valid only as long as that text. A line that does not parse
 * is passed over, so its part of the result keeps its default instead of a partial number.
 */
#include "platform/memory_budget.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace kxstress {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Takes the whole of `s` or nothing: "", "-1", "12kB" and a value past 64 bits all give none. A
// trailing newline fails too, hence trimmed() before it for single-value files.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Calls f(line) for each line of `text`, the last one with or without its newline.
template <class F> void each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at < line.size();) {
    const size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    // find() gives npos for the last word; the clamp turns that into the end of the line.
    const size_t end = std::min(line.find(' ', start), line.size());
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::all_of(s.begin() + long(i) + 1, s.begin() + long(i) + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      // "\040" becomes 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits after
      // it is copied as it stands.
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool lists(std::string_view comma_list, std::string_view item) {
  // Compares whole items, so "memory" is not found inside a longer name. `end + 1` steps past the
  // last item and ends the loop.
  for (size_t at = 0; at <= comma_list.size();) {
    const size_t end = std::min(comma_list.find(',', at), comma_list.size());
    if (comma_list.substr(at, end - at) == item) return true;
    at = end + 1;
  }
  return false;
}

} // namespace

// The 5% share overtakes 1 GiB above a total of 20 GiB; an unknown total (0) leaves 1 GiB.
uint64_t memory_reserve(const MemoryRoom& r) { return std::max(kGiB, r.total / 20); }

uint64_t memory_free(const MemoryRoom& r) {
  if (!r.cgroup_room) return r.available;
  // An `available` of 0 means unknown and must not win the minimum, while a cgroup room of 0 is a
  // real answer: the cgroup is full.
  return r.available == 0 ? *r.cgroup_room : std::min(r.available, *r.cgroup_room);
}

uint64_t memory_usable(const MemoryRoom& r) {
  const uint64_t free = memory_free(r), reserve = memory_reserve(r);
  // Compared before subtracting, as the unsigned difference would wrap. With 8 GiB in total and 3
  // GiB free, the reserve is 1 GiB and 2 GiB are usable.
  return free > reserve ? free - reserve : 0;
}

Meminfo parse_meminfo(std::string_view text) {
  Meminfo m;
  each_line(text, [&](std::string_view line) {
    const auto w = words(line);
    if (w.size() < 2) return;
    const auto kib = number(w[1]);
    // Keeps the multiplication by 1024 from overflowing.
    if (!kib || *kib > UINT64_MAX / 1024) return;
    const uint64_t bytes = *kib * (w.size() > 2 && w[2] == "kB" ? 1024 : 1);
    if (w[0] == "MemTotal:") m.total = bytes;
    if (w[0] == "MemAvailable:") m.available = bytes;
  });
  return m;
}

std::optional<uint64_t> parse_memory_limit(std::string_view text) {
  const std::string_view s = trimmed(text);
  if (s == "max") return std::nullopt;
  // Text that is empty or not a number ends as none too, just like "max"; a limit of 0 is kept.
  const auto v = number(s);
  // v1 says "no limit" with the largest page count it keeps, in bytes.
  if (!v || *v >= (uint64_t{1} << 62)) return std::nullopt;
  return v;
}

std::optional<uint64_t> parse_memory_count(std::string_view text) { return number(trimmed(text)); }

std::optional<MemoryPressure> parse_memory_pressure(std::string_view text) {
  std::optional<MemoryPressure> out;
  each_line(text, [&](std::string_view line) {
    const auto w = words(line);
    if (w.empty() || w[0] != "some") return;
    MemoryPressure p;
    bool avg = false, total = false;
    for (std::string_view field : w) {
      if (field.rfind("avg10=", 0) == 0) {
        const std::string_view v = field.substr(6);
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), p.some_avg10);
        // The range test also turns away a NaN, which from_chars accepts but which fails both
        // comparisons.
        avg = ec == std::errc() && end == v.data() + v.size() && p.some_avg10 >= 0 && p.some_avg10 <= 100;
      }
      if (field.rfind("total=", 0) == 0)
        if (const auto t = number(field.substr(6))) p.some_total_us = *t, total = true;
    }
    // Both fields must have parsed, so a caller never sees a real average beside a default total.
    if (avg && total) out = p;
  });
  return out;
}

CgroupPaths parse_proc_cgroup(std::string_view text) {
  CgroupPaths p;
  each_line(text, [&](std::string_view line) {
    const size_t a = line.find(':');
    // Only the first two colons split the line, so a path may hold colons itself. When the first
    // is missing, `b` becomes npos as well and one test covers both.
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) return;
    const std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1),
                           path = line.substr(b + 1);
    if (path.empty() || path.front() != '/') return;
    if (id == "0" && controllers.empty())
      p.v2 = std::string(path);
    else if (lists(controllers, "memory"))
      p.v1_memory = std::string(path);
  });
  return p;
}

CgroupMounts parse_mountinfo(std::string_view text) {
  CgroupMounts m;
  each_line(text, [&](std::string_view line) {
    const auto w = words(line);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto dash = std::find(w.begin(), w.end(), std::string_view("-"));
    // The number of optional fields varies, so what follows them is counted from the dash: type at
    // 1, source at 2, super-options at 3.
    if (w.size() < 5 || dash == w.end() || w.end() - dash < 4) return;
    const std::string_view type = dash[1], super = dash[3];
    // The first matching mount wins; later ones do not replace it.
    if (type == "cgroup2" && m.v2.empty()) m.v2 = unescaped(w[4]), m.v2_root = unescaped(w[3]);
    if (type == "cgroup" && lists(super, "memory") && m.v1_memory.empty())
      m.v1_memory = unescaped(w[4]), m.v1_memory_root = unescaped(w[3]);
  });
  return m;
}

} // namespace kxstress
