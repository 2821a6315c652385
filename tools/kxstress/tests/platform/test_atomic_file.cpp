// The report file on the platform's own file system (natively and, for the
// Windows build, under Wine): replaced whole, refused where it must be.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"

using namespace kxstress;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TempDir {
  fs::path path =
      fs::temp_directory_path() / ("kxstress-report-file-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path / "ro.json", fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

} // namespace

TEST(ReportFile, ReplacesTheOldFileWholeAndLeavesNothingBehind) {
  TempDir d;
  const std::string p = (d.path / "r.json").string();
  EXPECT_EQ(report_path_problem(p), "");
  ASSERT_EQ(write_file_atomically(p, "first\n"), "");
  ASSERT_EQ(write_file_atomically(p, "second\n"), "");
  EXPECT_EQ(read(p), "second\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d.path)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"r.json"});
}

TEST(ReportFile, RefusesADirectoryAReadOnlyFileAndAMissingDirectory) {
  TempDir d;
  const fs::path ro = d.path / "ro.json";
  std::ofstream(ro, std::ios::binary) << "old\n";
  fs::permissions(ro, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(report_path_problem(ro.string()), "is read-only");
  EXPECT_EQ(write_file_atomically(ro.string(), "new\n"), "is read-only");
  EXPECT_EQ(read(ro), "old\n");
  EXPECT_EQ(report_path_problem(d.path.string()), "is a directory");
  const std::string missing = (d.path / "no-such-dir" / "r.json").string();
  EXPECT_EQ(report_path_problem(missing), "No such file or directory");
  EXPECT_EQ(write_file_atomically(missing, "x"), "No such file or directory");
}
