// Parsers for the command line's values: durations, sizes and CPU lists.
// Each returns the value or a one-line reason why the text is not one.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kxstress {

template <class T> struct Parsed {
  std::variant<T, std::string> v;
  bool ok() const { return v.index() == 0; }
  const T& value() const { return std::get<0>(v); }
  const std::string& error() const { return std::get<1>(v); }
};

// "90s", "10m", "1h30m", "250ms", "2h", "0"; a bare number is seconds.
Parsed<uint64_t> parse_duration_ms(std::string_view text);

// "256M", "2G", "64K", "4096": a whole number with an optional K, M, G or T
// suffix (powers of 1024), optionally followed by "B" or "iB".
Parsed<uint64_t> parse_size(std::string_view text);

// "all", "3", "0-3,8,10-11"; sorted, without repeats, each below cpu_count.
Parsed<std::vector<unsigned>> parse_cpu_list(std::string_view text, unsigned cpu_count);

// 90000 -> "1m30s"; 0 -> "0s".
std::string format_duration_ms(uint64_t ms);

// 268435456 -> "256 MiB".
std::string format_size(uint64_t bytes);

// {0,1,2,3,8,10,11} -> "0-3,8,10-11"; {} -> "none".
std::string format_cpu_list(const std::vector<unsigned>& cpus);

// "1 CPU", "2 CPUs": the count and the noun, plural unless it is one.
std::string count_of(uint64_t n, std::string_view noun);

// UTC, ISO 8601 with milliseconds: "2026-12-31T08:15:02.042Z".
std::string format_utc(std::chrono::system_clock::time_point t);

// The value of KEY in one line of os-release ("KEY=value", "KEY=\"a b\"",
// "KEY='a b'"), unquoted; nullopt when the line sets another key.
std::optional<std::string> os_release_value(std::string_view line, std::string_view key);

} // namespace kxstress
