/*
 * Converts between the text an operator types or reads and plain numbers: durations in
 * milliseconds, sizes in bytes, CPU lists, UTC times. The three parsers work alike: a view of the
 * input is eaten from the front by read_number, the characters after it choose a unit or
 * separator, and unexpected leftovers end in an error that quotes the whole input. Durations and
 * sizes are summed through mul_add, so an oversized value is reported instead of wrapping. The
 * formatters go the other way, and no state is kept between calls.
 */
#include "base/units.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

namespace kxstress {
namespace {

// Reads a run of digits; false when there is none or it overflows.
bool read_number(std::string_view& s, uint64_t& out) {
  const auto* end = s.data() + s.size();
  // from_chars skips no spaces and takes no sign for an unsigned type, so " 5" and "+5" fail here.
  // On failure s is not advanced.
  const auto r = std::from_chars(s.data(), end, out);
  if (r.ec != std::errc() || r.ptr == s.data()) return false;
  s.remove_prefix(static_cast<size_t>(r.ptr - s.data()));
  return true;
}

// Adds n * unit to acc. Product and sum are both tested against UINT64_MAX before they are formed,
// and acc keeps its old value on false. The n != 0 test also guards the division.
bool mul_add(uint64_t& acc, uint64_t n, uint64_t unit) {
  if (n != 0 && unit > UINT64_MAX / n) return false;
  if (acc > UINT64_MAX - n * unit) return false;
  acc += n * unit;
  return true;
}

// Reads ".digits" after a number, if there: the digits and their count (up
// to 9); false on a point without digits or with too many.
bool read_fraction(std::string_view& s, uint64_t& digits, unsigned& count) {
  // The count is needed because the digits alone lose leading zeros: ".5" and ".05" both give 5,
  // with counts 1 and 2.
  digits = 0, count = 0;
  if (s.empty() || s[0] != '.') return true;
  s.remove_prefix(1);
  while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
    if (++count > 9) return false;
    digits = digits * 10 + uint64_t(s[0] - '0');
    s.remove_prefix(1);
  }
  return count != 0;
}

// n.digits of `unit` milliseconds into acc; "" or what is wrong.
const char* add_amount(uint64_t& acc, uint64_t n, uint64_t digits, unsigned count, uint64_t unit) {
  uint64_t scale = 1;
  for (unsigned i = 0; i < count; ++i) scale *= 10;
  // With at most nine digits and a unit of at most 3,600,000 the product stays below 3.6e15, so it
  // cannot overflow. 0.25h gives 25 * 3,600,000 / 100 = 900,000 ms; 1.0005s leaves 5,000 % 10,000
  // and is refused, not rounded.
  if (digits * unit % scale != 0) return "finer than a millisecond";
  if (!mul_add(acc, n, unit) || !mul_add(acc, 1, digits * unit / scale)) return "too long";
  return "";
}

} // namespace

Parsed<uint64_t> parse_duration_ms(std::string_view text) {
  const std::string shown(text);
  if (text.empty()) return {std::string("empty duration")};
  if (text.front() == '-') return {fmt::format("negative duration '{}'", shown)};
  std::string_view s = text;
  uint64_t total = 0;
  uint64_t n = 0, digits = 0;
  unsigned count = 0; // of the decimals: 1.5s, 0.25h
  const auto malformed = [&] {
    return Parsed<uint64_t>{fmt::format("malformed duration '{}' (use e.g. 90s, 1.5s, 10m, 1h30m)", shown)};
  };
  // Adds the amount last read (n, digits, count) to total; an empty string means success.
  const auto add = [&](uint64_t unit) -> std::string {
    const std::string why = add_amount(total, n, digits, count, unit);
    return why.empty() ? why : fmt::format("duration '{}' is {}", shown, why);
  };
  if (!read_number(s, n) || !read_fraction(s, digits, count)) return malformed();
  if (s.empty()) { // bare number: seconds
    if (const std::string why = add(1000); !why.empty()) return {why};
    return {total};
  }
  // Starts above the highest rank, so any unit may come first.
  int last_rank = 5; // units must go from larger to smaller: h, m, s, ms
  for (;;) {
    uint64_t unit = 0;
    int rank = 0;
    // "ms" must be tested before "m", or 250ms would read as 250 minutes followed by a stray "s".
    if (s.substr(0, 2) == "ms")
      unit = 1, rank = 1, s.remove_prefix(2);
    else if (!s.empty() && s[0] == 'h')
      unit = 3'600'000, rank = 4, s.remove_prefix(1);
    else if (!s.empty() && s[0] == 'm')
      unit = 60'000, rank = 3, s.remove_prefix(1);
    else if (!s.empty() && s[0] == 's')
      unit = 1000, rank = 2, s.remove_prefix(1);
    else
      return {fmt::format("malformed duration '{}' (units are h, m, s and ms)", shown)};
    // Equal ranks fail too, so a unit cannot repeat: "5m5m" is refused like "5m1h".
    if (rank >= last_rank) return {fmt::format("malformed duration '{}' (units from largest to smallest)", shown)};
    last_rank = rank;
    if (const std::string why = add(unit); !why.empty()) return {why};
    if (s.empty()) return {total};
    if (!read_number(s, n) || !read_fraction(s, digits, count)) return malformed();
    // Only a lone number may go without a unit; in "1h30" the 30 could mean minutes or seconds.
    if (s.empty()) return {fmt::format("malformed duration '{}' (a number without its unit)", shown)};
  }
}

Parsed<uint64_t> parse_size(std::string_view text) {
  const std::string shown(text);
  if (text.empty()) return {std::string("empty size")};
  if (text.front() == '-') return {fmt::format("negative size '{}'", shown)};
  std::string_view s = text;
  uint64_t n = 0;
  if (!read_number(s, n)) return {fmt::format("malformed size '{}' (use e.g. 256M, 2G)", shown)};
  uint64_t unit = 1;
  if (!s.empty()) {
    switch (s[0]) {
    case 'k':
    case 'K':
      unit = uint64_t{1} << 10;
      break;
    case 'm':
    case 'M':
      unit = uint64_t{1} << 20;
      break;
    case 'g':
    case 'G':
      unit = uint64_t{1} << 30;
      break;
    case 't':
    case 'T':
      unit = uint64_t{1} << 40;
      break;
    case 'b':
    case 'B':
      break;
    default:
      return {fmt::format("malformed size '{}' (suffixes are K, M, G and T)", shown)};
    }
    // A byte suffix is left in place for the next test, which also takes the B or iB after a
    // larger unit. So "4096B" and "2GiB" pass, while "4096BB" keeps its text and fails.
    if (s[0] != 'b' && s[0] != 'B') s.remove_prefix(1);
    if (s == "iB" || s == "B" || s == "b") s = {};
    if (!s.empty()) return {fmt::format("malformed size '{}' (suffixes are K, M, G and T)", shown)};
  }
  uint64_t total = 0;
  if (!mul_add(total, n, unit)) return {fmt::format("size '{}' is too large", shown)};
  return {total};
}

Parsed<std::vector<unsigned>> parse_cpu_list(std::string_view text, unsigned cpu_count) {
  const std::string shown(text);
  std::vector<unsigned> cpus;
  // With a cpu_count of 0 this succeeds with an empty list, whereas a numbered CPU is an error
  // then.
  if (text == "all") {
    for (unsigned c = 0; c < cpu_count; ++c) cpus.push_back(c);
    return {cpus};
  }
  if (text.empty()) return {std::string("empty CPU list")};
  std::string_view s = text;
  for (;;) {
    uint64_t first = 0, last = 0;
    if (!read_number(s, first)) return {fmt::format("malformed CPU list '{}' (use e.g. 0-3,8 or all)", shown)};
    last = first;
    if (!s.empty() && s[0] == '-') {
      s.remove_prefix(1);
      if (!read_number(s, last) || last < first)
        return {fmt::format("malformed CPU range in '{}' (use first-last, first <= last)", shown)};
    }
    // Must come before the loop below: it keeps a huge range such as 0-4000000000 from filling
    // memory, and makes the narrowing to unsigned lossless.
    if (last >= cpu_count)
      return {cpu_count == 0 ? fmt::format("CPU {} does not exist (this machine has no CPUs)", last)
                             : fmt::format("CPU {} does not exist (this machine has CPUs 0-{})", last, cpu_count - 1)};
    for (uint64_t c = first; c <= last; ++c) cpus.push_back(static_cast<unsigned>(c));
    if (s.empty()) break;
    if (s[0] != ',') return {fmt::format("malformed CPU list '{}' (use e.g. 0-3,8 or all)", shown)};
    // After a comma the loop demands another number, so a trailing comma as in "0-3," is
    // malformed.
    s.remove_prefix(1);
  }
  // Items may overlap or come in any order: "8,0-2,1" becomes 0,1,2,8. unique drops only adjacent
  // repeats, so the sort goes first.
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return {cpus};
}

std::string format_duration_ms(uint64_t ms) {
  if (ms == 0) return "0s";
  std::string out;
  // Hours are not wrapped into days, so 90,000,000 ms prints as "25h". Zero parts are left out,
  // and parse_duration_ms reads the result back to the same number.
  const uint64_t h = ms / 3'600'000, m = ms / 60'000 % 60, s = ms / 1000 % 60, rest = ms % 1000;
  if (h) out += fmt::format("{}h", h);
  if (m) out += fmt::format("{}m", m);
  if (s) out += fmt::format("{}s", s);
  if (rest) out += fmt::format("{}ms", rest);
  return out;
}

// Joins runs of consecutive numbers, from i to j, into ranges. It expects the sorted, repeat-free
// order parse_cpu_list returns; {3,2,1} would come out as "3,2,1".
std::string format_cpu_list(const std::vector<unsigned>& cpus) {
  if (cpus.empty()) return "none";
  std::string out;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += j == i ? fmt::format("{}", cpus[i]) : fmt::format("{}-{}", cpus[i], cpus[j]);
    i = j + 1;
  }
  return out;
}

std::string count_of(uint64_t n, std::string_view noun) { return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s"); }

std::string format_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, unlike a cast, rounds down before 1970 too: 1 ms before the epoch falls on the previous
  // day at 23:59:59.999, not on a negative time of day.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::optional<std::string> os_release_value(std::string_view line, std::string_view key) {
  // The "=" right after the key stops VERSION from matching a VERSION_ID line; the length test
  // keeps that index in range.
  if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') return std::nullopt;
  std::string_view v = line.substr(key.size() + 1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    const char quote = v.front();
    v.remove_prefix(1);
    if (!v.empty() && v.back() == quote) v.remove_suffix(1);
  }
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) { // shell escapes inside double quotes
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

std::string format_size(uint64_t bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  // Picks the largest unit not above the value, stopping at PiB. 1536 gives u = 1 and, not being a
  // whole number of KiB, prints as "1.5 KiB"; 2048 prints as "2 KiB".
  int u = 0;
  while (u < 5 && bytes >= (uint64_t{1024} << (10 * u))) ++u;
  if (u == 0) return fmt::format("{} B", bytes);
  const uint64_t unit = uint64_t{1} << (10 * u);
  if (bytes % unit == 0) return fmt::format("{} {}", bytes / unit, units[u]);
  return fmt::format("{:.1f} {}", double(bytes) / double(unit), units[u]);
}

} // namespace kxstress
