/*
 * Converts between UTC timestamps in text and seconds since the Unix epoch held in a double.
 * Parsing checks the fixed layout and the calendar ranges, then counts days with days_from_civil;
 * formatting splits off whole days and turns them back into a date with civil_from_days. The two
 * day functions are inverses and must keep the same epoch offset.
 */
#include "base/utc_time.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>

namespace kxstress::fleet {
namespace {

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// days_from_civil), so no timegm or _mkgmtime is needed on either platform.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day comes last and month lengths follow one formula. For
  // 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and 584388 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Back from March-based months: mp 0 is March, 10 is January, which belongs to the next calendar
  // year, hence the m <= 2 below.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {int64_t(yoe) + era * 400 + (m <= 2), m, d};
}

bool digits(std::string_view s, size_t at, size_t n, unsigned& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + unsigned(s[i] - '0');
  }
  return true;
}

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

} // namespace

std::optional<double> parse_utc(std::string_view s) {
  unsigned y, mo, d, h, mi, se;
  // The shortest valid text has 20 characters; the length test comes before any direct index.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  static constexpr unsigned month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes the table. Second 60 is accepted for leap seconds and
  // counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > month_days[mo - 1] + (mo == 2 && leap(y)) || h > 23 || mi > 59 || se > 60)
    return std::nullopt;
  size_t at = 19;
  double fraction = 0;
  if (s[at] == '.') {
    double scale = 0.1;
    ++at;
    const size_t first = at;
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, scale /= 10) fraction += (s[at] - '0') * scale;
    if (at == first) return std::nullopt;
  }
  if (at + 1 != s.size() || s[at] != 'Z') return std::nullopt;
  return double(days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se) + fraction;
}

std::string format_utc(double seconds) {
  // Rounding to milliseconds before splitting lets 59.9996 s carry into the next minute.
  const int64_t ms = int64_t(std::llround(seconds * 1000));
  int64_t days = ms / 86400000, rest = ms % 86400000;
  // Division truncates toward zero, so times before 1970 borrow a day: -0.25 becomes day -1 with
  // 86,399,750 ms, 23:59:59.750.
  if (rest < 0) rest += 86400000, --days;
  const Civil c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.y, c.m, c.d, rest / 3600000, rest / 60000 % 60,
                     rest / 1000 % 60, rest % 1000);
}

double now_utc() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace kxstress::fleet
