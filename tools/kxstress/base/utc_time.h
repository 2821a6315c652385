// UTC timestamps as reports carry them ("2026-12-31T08:15:00.250Z") and as
// seconds since the Unix epoch, which Prometheus and --since compare in.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kxstress::fleet {

// "YYYY-MM-DDTHH:MM:SS[.fff]Z" -> seconds since the epoch; nullopt for
// anything else (a local time without "Z" is refused rather than guessed).
std::optional<double> parse_utc(std::string_view text);

// Seconds since the epoch -> "YYYY-MM-DDTHH:MM:SS.fffZ".
std::string format_utc(double seconds);

double now_utc();

} // namespace kxstress::fleet
