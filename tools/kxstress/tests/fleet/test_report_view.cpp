/*
 * Checks that UTC timestamps go to and from seconds since 1970, and that report JSON is either
 * read into a view or refused with a reason. Both parse_utc and read_report give a result that
 * tests false on refusal, so it is asserted before it is dereferenced. read_report also fills the
 * caller's error string, which the assertions print.
 */
#include <gtest/gtest.h>

#include "base/utc_time.h"
#include "fixtures.h"
#include "report/report_view.h"

namespace kxstress::fleet {
namespace {

TEST(UtcTime, ParsesReportTimestamps) {
  // Expected seconds from Python's datetime, not from this code.
  const struct {
    const char* text;
    // 0 and -1 are real answers here, so a refusal shows as an empty result and not as a special
    // number.
    double seconds;
  } cases[] = {{"1970-01-01T00:00:00Z", 0},
               {"1969-12-31T23:59:59Z", -1},
               {"2000-02-29T23:59:59Z", 951868799},
               {"2026-12-31T08:00:00.000Z", 1798704000},
               {"2026-12-01T06:00:00.5Z", 1796104800.5}};
  for (const auto& c : cases) {
    const auto t = parse_utc(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_DOUBLE_EQ(*t, c.seconds) << c.text;
  }
}

TEST(UtcTime, RefusesWhatIsNotAUtcTimestamp) {
  // Each string misses the format in its own way: nothing at all, no time, no Z, an offset in
  // place of Z, 29 February in a common year, month 13, hour 24, a point without digits, a space
  // for the T, and text after the Z.
  for (const char* text : {"", "2026-12-31", "2026-12-31T08:00:00", "2026-12-31T08:00:00+01:00", "2025-02-29T00:00:00Z",
                           "2026-13-01T00:00:00Z", "2026-12-31T24:00:00Z", "2026-12-31T08:00:00.Z",
                           "2026-12-31 08:00:00Z", "2026-12-31T08:00:00Zx"})
    EXPECT_FALSE(parse_utc(text)) << text;
}

// The round trip is closed through ParsesReportTimestamps, where -1 and 951868799 are parsed from
// the same moments. The second before 1970 must come out as 23:59:59.000 of the day before.
TEST(UtcTime, FormatsWithMillisecondsAndRoundTrips) {
  EXPECT_EQ(format_utc(1798704000.25), "2026-12-31T08:00:00.250Z");
  EXPECT_EQ(format_utc(-1), "1969-12-31T23:59:59.000Z");
  EXPECT_EQ(format_utc(951868799), "2000-02-29T23:59:59.000Z");
}

TEST(ReportView, ReadsVersion2) {
  std::string error;
  const auto r = read_report(fixture("bad-node2.json"), error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->version, 2);
  EXPECT_EQ(r->hostname, "node2");
  EXPECT_EQ(r->family, "6");
  EXPECT_EQ(r->model, "85");
  EXPECT_EQ(r->microcode, "0x5003302");
  EXPECT_EQ(r->verdict, "FAILED");
  EXPECT_EQ(r->cpus, 4u);
  EXPECT_DOUBLE_EQ(r->duration_seconds, 2.25); // ended_at - started_at
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_EQ(r->failures[0].place.cpu, 3);
  EXPECT_EQ(r->failures[0].place.package, 1);
  EXPECT_EQ(r->failures[0].retests, 3);
  EXPECT_EQ(r->failures[0].reproduced, 2);
  // Checks per workload as the report counts them (CPU 3: retests too).
  EXPECT_EQ(r->threads[3].checks.at("avx2"), 7u);
  EXPECT_EQ(r->threads[3].checks.at("sse2"), 4u);
  // A report without them (written before they were counted): every check
  // round ran each referenced workload once.
  const auto older = read_report(fixture("healthy-node1.json"), error);
  ASSERT_TRUE(older) << error;
  EXPECT_EQ(older->threads[0].checks, (std::map<std::string, uint64_t>{{"avx2", 1}, {"sse2", 1}}));
}

TEST(ReportView, Version1TakesPlacesFromTheTopology) {
  std::string error;
  const auto r = read_report(fixture("version1-old.json"), error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->hostname, "");
  EXPECT_EQ(r->verdict, "FAILED"); // from the exit code: version 1 has no verdict field
  EXPECT_DOUBLE_EQ(r->duration_seconds, 0.05);
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_EQ(r->failures[0].place.package, 0); // not in the failure entry, found in machine.cpus
  EXPECT_EQ(r->failures[0].place.core, 1);
  EXPECT_EQ(r->threads[1].checks.at("avx"), 2u);
  // There is no start time, yet the duration above is 0.05, so it cannot come from subtracting
  // timestamps.
  EXPECT_FALSE(r->started_at);
}

TEST(ReportView, RefusesUnknownVersionsAndOtherDocuments) {
  const struct {
    nlohmann::json doc;
    const char* says;
  } cases[] = {{fixture("version3-node5.json"), "report version 3 is not one this kxstress reads"},
               {{{"schema", "kxstress-report"}, {"version", 0}}, "report version 0"},
               {{{"schema", "kxstress-report"}, {"version", "2"}}, "no version number"},
               {{{"schema", "something-else"}, {"version", 2}}, "not a kxstress report"},
               {nlohmann::json::array(), "not a kxstress report"}};
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(read_report(c.doc, error));
    // says is a fragment of the message; an error left empty fails too, because find then gives
    // npos.
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

} // namespace
} // namespace kxstress::fleet
