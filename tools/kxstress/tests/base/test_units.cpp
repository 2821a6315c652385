/*
 * Checks the text parsers and formatters for durations, sizes, CPU lists, UTC times, os-release
 * lines and message patterns. Most tests walk a table of inputs and stream the input into the
 * failure message, so a broken row names itself. The fallible parsers return a result that holds
 * either a value or an error text, so the table loops assert ok() before they read either one. The
 * rejected inputs are as much a part of the contract as the accepted ones.
 */
#include <gtest/gtest.h>

#include "base/text_pattern.h"
#include "base/units.h"

using namespace kxstress;

TEST(ParseDuration, AcceptsUnitsFromLargestToSmallest) {
  // Results are in milliseconds. A number without a unit counts seconds, so "45" is 45,000 and
  // "2.5" is 2,500. A fraction may sit on the last unit: "1m0.5s" is 60,000 + 500.
  const std::pair<const char*, uint64_t> ok[] = {
      {"0", 0},          {"90s", 90'000},    {"10m", 600'000},    {"1h30m", 5'400'000},  {"2h", 7'200'000},
      {"250ms", 250},    {"1m30s", 90'000},  {"45", 45'000},      {"1h0m5s", 3'605'000}, {"0s", 0},
      {"1s500ms", 1500}, {"1.5s", 1500},     {"1.5h", 5'400'000}, {"0.25m", 15'000},     {"2.5", 2500},
      {"0.001s", 1},     {"1m0.5s", 60'500}, {"1.000s", 1000},
  };
  for (const auto& [text, ms] : ok) {
    const auto p = parse_duration_ms(text);
    ASSERT_TRUE(p.ok()) << text << ": " << p.error();
    EXPECT_EQ(p.value(), ms) << text;
  }
}

TEST(ParseDuration, RejectsMalformedNegativeAndHugeValues) {
  // A trailing bare number is refused once a unit has been used ("1h30"), as are units that rise
  // or repeat. "1.5ms" and "0.0005s" ask for less than a millisecond. "999999999999999h" has
  // digits that fit 64 bits, but times 3,600,000 it comes to about 3.6e21, past the 1.8e19 limit.
  for (const char* bad : {"", "-5s", "x", "1x", "1h30", "s", "30s1m", "1m1m", "5 s", "99999999999999999999s", "1.s",
                          ".5s", "1.5.5s", "1.5ms", "0.0005s", "1.0000000001s", "999999999999999h"}) {
    const auto p = parse_duration_ms(bad);
    ASSERT_FALSE(p.ok()) << "'" << bad << "' accepted as " << p.value();
    EXPECT_EQ(p.error().find('\n'), std::string::npos) << "one line";
  }
}

TEST(ParseSize, AcceptsBinarySuffixes) {
  // Suffixes are powers of 1024 in each spelling: "8MB" is 8 * 2^20 bytes, not 8,000,000.
  const std::pair<const char*, uint64_t> ok[] = {
      {"4096", 4096},       {"64K", 65536},      {"256M", 256ull << 20}, {"2G", 2ull << 30}, {"1T", 1ull << 40},
      {"2GiB", 2ull << 30}, {"8MB", 8ull << 20}, {"100B", 100},          {"1g", 1ull << 30},
  };
  for (const auto& [text, bytes] : ok) {
    const auto p = parse_size(text);
    ASSERT_TRUE(p.ok()) << text << ": " << p.error();
    EXPECT_EQ(p.value(), bytes) << text;
  }
  // Unlike durations, sizes take no fraction. "1Gi" fails for want of its B, and "99999999999T" is
  // about 1.1e23 bytes, more than 64 bits hold.
  for (const char* bad : {"", "-1M", "M", "1X", "1.5G", "2 G", "1GG", "99999999999T", "1Gi"}) {
    EXPECT_FALSE(parse_size(bad).ok()) << bad;
  }
}

TEST(ParseCpuList, ExpandsRangesAndChecksBounds) {
  // The second argument is the number of CPUs, so 15 is the highest index here. The list comes
  // back sorted, and CPU 2, named both alone and inside 0-3, appears once.
  const auto p = parse_cpu_list("8,0-3,2", 16);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value(), (std::vector<unsigned>{0, 1, 2, 3, 8}));
  EXPECT_EQ(parse_cpu_list("all", 3).value(), (std::vector<unsigned>{0, 1, 2}));
  // An empty list is an error rather than an empty set, and "0-16" fails whole instead of being
  // cut to 0-15.
  for (const char* bad : {"", "16", "3-1", "a", "1,", ",1", "1-", "0-16", "-1"}) {
    const auto q = parse_cpu_list(bad, 16);
    EXPECT_FALSE(q.ok()) << bad;
  }
  EXPECT_NE(parse_cpu_list("16", 16).error().find("does not exist"), std::string::npos);
}

TEST(Format, DurationsAndSizesReadBack) {
  EXPECT_EQ(format_duration_ms(5'400'000), "1h30m");
  EXPECT_EQ(format_duration_ms(0), "0s");
  EXPECT_EQ(format_duration_ms(1500), "1s500ms");
  EXPECT_EQ(format_size(256ull << 20), "256 MiB");
  EXPECT_EQ(format_size(1536), "1.5 KiB");
  EXPECT_EQ(format_size(100), "100 B");
  // Formatted text must parse back to the same count; 3,605,250 ms has an hour, no minutes, 5 s
  // and 250 ms, so a zero unit in the middle is covered.
  for (uint64_t ms : {90'000ull, 5'400'000ull, 1500ull, 3'605'250ull})
    EXPECT_EQ(parse_duration_ms(format_duration_ms(ms)).value(), ms);
}

TEST(ParseCpuList, NoCpusIsNamedWithoutWrapping) {
  const auto p = parse_cpu_list("0", 0);
  ASSERT_FALSE(p.ok());
  // With no CPUs, a highest index computed as count - 1 in 32-bit unsigned arithmetic would wrap
  // to 4294967295, and the message must not show it.
  EXPECT_EQ(p.error().find("4294967295"), std::string::npos) << p.error();
  EXPECT_NE(p.error().find("no CPUs"), std::string::npos) << p.error();
}

TEST(Format, CpuListsCountsAndUtcTimes) {
  EXPECT_EQ(format_cpu_list({0, 1, 2, 3, 8, 10, 11}), "0-3,8,10-11");
  EXPECT_EQ(format_cpu_list({5}), "5");
  EXPECT_EQ(format_cpu_list({}), "none");
  EXPECT_EQ(count_of(1, "CPU"), "1 CPU");
  EXPECT_EQ(count_of(0, "CPU"), "0 CPUs");
  EXPECT_EQ(count_of(2, "wrong answer"), "2 wrong answers");
  using namespace std::chrono;
  EXPECT_EQ(format_utc(system_clock::time_point{milliseconds(1234)}), "1970-01-01T00:00:01.234Z");
  // 2000-02-29 23:59:59.999 UTC is 951868799.999 s after the epoch.
  EXPECT_EQ(format_utc(system_clock::time_point{milliseconds(951'868'799'999)}), "2000-02-29T23:59:59.999Z");
}

// os-release values may be quoted, empty or cut short; none may throw.
TEST(OsRelease, ValuesUnquotedAndEdgeCasesSafe) {
  // In the row with a lone quote, the first and last character are the same one, so stripping both
  // ends without a length check would remove two characters from a string of one.
  const std::pair<const char*, const char*> cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=Debian", "Debian"},
      {"PRETTY_NAME='Arch Linux'", "Arch Linux"},
      {"PRETTY_NAME=", ""},
      {"PRETTY_NAME=\"", ""},
      {"PRETTY_NAME=\"\"", ""},
      {"PRETTY_NAME=\"Open", "Open"},
      {"PRETTY_NAME=\"A \\\"quoted\\\" name\"", "A \"quoted\" name"},
  };
  for (const auto& [line, value] : cases) {
    const auto v = os_release_value(line, "PRETTY_NAME");
    // A key with nothing after the equals sign yields an empty string, which differs from the
    // no-value result for a line without that key.
    ASSERT_TRUE(v.has_value()) << line;
    EXPECT_EQ(*v, value) << line;
  }
  for (const char* other : {"NAME=Debian", "PRETTY_NAMES=x", "PRETTY_NAME", "", "# PRETTY_NAME=x"})
    EXPECT_FALSE(os_release_value(other, "PRETTY_NAME").has_value()) << other;
}

TEST(TextPattern, HolesTakeWordsNumbersAndTheRestOfAWholeText) {
  struct Case {
    const char* text;
    const char* pattern;
    std::vector<std::string> holes; // empty: no match
  };
  const Case cases[] = {
      {"Could not convert: --retest = -1", "Could not convert: {w} = {*}", {"--retest", "-1"}},
      {"Could not convert: --seed = ", "Could not convert: {w} = {*}", {"--seed", ""}},
      {"--cpus: 1 required TEXT missing", "{w}: {n} required {w} missing", {"--cpus", "1", "TEXT"}},
      {"-m: At Most 1 required but received 3", "{w}: At Most {n} required but received {n}", {"-m", "1", "3"}},
      {"--quick excludes --rounds", "{w} excludes {w}", {"--quick", "--rounds"}},
      {"reports is required", "{w} is required", {"reports"}},
      // Whole text only: nothing before, nothing after, no empty word.
      {"x reports is required", "{w} is required", {}},
      {"reports is required.", "{w} is required", {}},
      {" is required", "{w} is required", {}},
      // A number is digits only; a word stops at a space.
      {"-m: At Most one required but received 3", "{w}: At Most {n} required but received {n}", {}},
      {"--a --b excludes --c", "{w} excludes {w}", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> holes;
    const bool matched = match_pattern(c.text, c.pattern, holes);
    // An empty holes list stands for no match, so a pattern that matches without any hole cannot
    // be expressed in this table.
    EXPECT_EQ(matched, !c.holes.empty()) << c.text;
    if (matched) {
      EXPECT_EQ(holes, c.holes) << c.text;
    }
  }
}
