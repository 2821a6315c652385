// A command end to end, with the answers and the file system made to fail.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "commands/commands.h"
#include "platform/machine.h"

using namespace kxstress;
namespace fs = std::filesystem;

namespace {

fs::path report_dir;
std::atomic<unsigned> calls{0};

// The first round's answers are wrong, and on the first call the report's
// directory goes away: the path passed its check before the run, and the
// write at the end fails.
PassOutcome wrong_first_round_and_lost_directory(unsigned) {
  if (calls.fetch_add(1) == 0) fs::remove_all(report_dir);
  PassOutcome p;
  p.digest = calls.load() <= 3 ? 0x4057e76bu : 0x4057e76au;
  return p;
}

} // namespace

TEST(Commands, AWrongAnswerOutranksAReportThatCannotBeWritten) {
  const Machine m = describe_machine();
  ASSERT_FALSE(m.allowed.empty());
  report_dir = fs::temp_directory_path() /
               ("kxstress-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                std::to_string(reinterpret_cast<uintptr_t>(&calls)));
  fs::create_directories(report_dir);
  VerifyArgs a;
  a.cpus = std::to_string(m.allowed.front());
  a.rounds = 3;
  a.json = (report_dir / "report.json").string();
  a.checks = {Check{"fake", 0x4057e76a, 32, wrong_first_round_and_lost_directory}};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = cmd_verify(a).exit_code();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  fs::remove_all(report_dir);
  EXPECT_EQ(code, 1) << out << err;
  EXPECT_NE(out.find("verify FAILED"), std::string::npos) << out;
  EXPECT_NE(err.find("cannot write the report to '" + a.json + "': No such file or directory"), std::string::npos)
      << err;
}
