// WHEA-Logger's events counted by their IDs, and the two sources over a
// recorded log: what a run on an overclocked Windows machine would see.
#include <gtest/gtest.h>

#include "telemetry/whea_events.h"

namespace kxstress::telemetry {
namespace {

TEST(Whea, EventsAreCountedByTheirIds) {
  // 18 fatal and 19 corrected machine checks, 47 corrected memory errors,
  // 17 (a corrected PCI Express error) neither.
  const WheaCounts c = count_whea({19, 19, 47, 17, 18, 19});
  EXPECT_EQ(c.machine_checks, 4u);
  EXPECT_EQ(c.memory_corrected, 1u);
  EXPECT_EQ(c.by_id.at(17), 1u);
  EXPECT_EQ(describe_whea(c), "17 other x1, 18 fatal machine check x1, 19 corrected machine check x3, "
                              "47 corrected memory error x1");
  EXPECT_EQ(describe_whea(count_whea({})), "");
}

// A recorded log that gains events between samples.
struct Recorded {
  std::vector<unsigned> ids;
  WheaLog log() {
    return [this](std::string&) { return std::optional(ids); };
  }
};

TEST(Whea, MachineChecksAreTheMceLineAndMemoryErrorsAController) {
  Recorded rec;
  WheaReader mce(WheaReader::Kind::MachineChecks, rec.log());
  WheaReader mem(WheaReader::Kind::MemoryErrors, rec.log());
  ASSERT_TRUE(mce.status().available) << mce.status().reason;
  ASSERT_TRUE(mem.status().available);
  EXPECT_EQ(mce.status().name, "machine_checks");
  EXPECT_EQ(mem.status().name, "memory_errors");
  EXPECT_EQ(mce.status().method, "WHEA-Logger");
  rec.ids = {19, 47, 47, 17};
  Reading r;
  mce.read(r, 1);
  mem.read(r, 1);
  EXPECT_EQ(r.irq_line("MCE").at(0), 1u);
  ASSERT_EQ(r.edac.size(), 1u);
  EXPECT_EQ(r.edac[0].controller, "whea");
  EXPECT_EQ(r.edac[0].ce, 2u);
  EXPECT_EQ(r.edac[0].ue, 0u);
}

TEST(Whea, ALogThatCannotBeReadIsNotPresentWithItsReason) {
  WheaLog broken = [](std::string& error) -> std::optional<std::vector<unsigned>> {
    error = "the System log cannot be queried (EvtQuery: Windows error 120)";
    return std::nullopt;
  };
  WheaReader mce(WheaReader::Kind::MachineChecks, broken);
  EXPECT_FALSE(mce.status().available);
  EXPECT_EQ(mce.status().reason, "not present: the System log cannot be queried (EvtQuery: Windows error 120)");
  Reading r;
  mce.read(r, 1);
  EXPECT_FALSE(r.irq);
  // A log lost during the run: a warning, no counts.
  bool fail = false;
  WheaLog flaky = [&](std::string& error) -> std::optional<std::vector<unsigned>> {
    if (!fail) return std::vector<unsigned>{};
    error = "reading the System log failed";
    return std::nullopt;
  };
  WheaReader mem(WheaReader::Kind::MemoryErrors, flaky);
  ASSERT_TRUE(mem.status().available);
  fail = true;
  mem.read(r, 2);
  EXPECT_TRUE(r.edac.empty());
  ASSERT_EQ(mem.warnings().size(), 1u);
  EXPECT_EQ(mem.warnings()[0], "WHEA-Logger: reading the System log failed");
}

#ifdef _WIN32
TEST(Whea, TheSystemLogIsReadOrSaysWhyNot) {
  WheaReader mce(WheaReader::Kind::MachineChecks, system_whea_log());
  if (!mce.status().available) {
    EXPECT_EQ(mce.status().reason.rfind("not present: ", 0), 0u) << mce.status().reason;
  }
  Reading r;
  mce.read(r, 1);
  EXPECT_EQ(bool(r.irq), mce.status().available);
}
#endif

} // namespace
} // namespace kxstress::telemetry
