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

// A name near the 255-byte limit of one path component: the temporary file
// beside it must not be that name with more added. Each writer, and nothing
// left behind.
TEST(ReportFile, ANameOfTwoHundredFiftyBytesIsWritten) {
  const fs::path dir =
      fs::temp_directory_path() / ("kx-long-" + std::to_string(reinterpret_cast<uintptr_t>(&dir) % 100000));
  fs::create_directories(dir);
  const std::string p = (dir / std::string(250, 'r')).string();
  EXPECT_EQ(report_path_problem(p), "");
  EXPECT_EQ(write_file_atomically(p, "report\n"), "");
  EXPECT_EQ(read(p), "report\n");
  std::string error;
  std::FILE* f = open_fresh_file(p, error);
  ASSERT_NE(f, nullptr) << error;
  std::fputs("series\n", f);
  std::fclose(f);
  EXPECT_EQ(read(p), "series\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{std::string(250, 'r')});
  std::error_code ec;
  fs::remove_all(dir, ec);
}

#ifndef _WIN32
#  include <sys/stat.h>
#  include <unistd.h>

namespace {

constexpr uid_t kOther = 65534; // nobody: a user that is not this one

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

struct Umask {
  mode_t old;
  explicit Umask(mode_t m) : old(umask(m)) {}
  ~Umask() { umask(old); }
};

} // namespace

// Another user's link in a directory that user does not own is refused and
// the file it names stays as it was; this user's link, or one of the
// directory's owner, is followed.
TEST(ReportFile, FollowsAFinalSymlinkOnlyOfThisUserOrTheDirectorysOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
  TempDir d;
  const fs::path victim = d.path / "victim";
  std::ofstream(victim) << "precious\n";
  struct Case {
    uid_t link_owner, dir_owner;
    bool followed;
  };
  for (const Case c : {Case{kOther, 0, false}, Case{0, 0, true}, Case{kOther, kOther, true}, Case{0, kOther, true}}) {
    SCOPED_TRACE(::testing::Message() << "link uid " << c.link_owner << ", directory uid " << c.dir_owner);
    std::ofstream(victim) << "precious\n";
    const fs::path shared = d.path / "shared";
    fs::remove_all(shared);
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    ASSERT_EQ(chown(shared.c_str(), c.dir_owner, c.dir_owner), 0);
    const fs::path link = shared / "report.json";
    fs::create_symlink(victim, link);
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    const std::string check = report_path_problem(link.string());
    const std::string write = write_file_atomically(link.string(), "report\n");
    if (c.followed) {
      EXPECT_EQ(check, "");
      EXPECT_EQ(write, "");
      EXPECT_EQ(read(victim), "report\n");
      EXPECT_TRUE(fs::is_symlink(link));
    } else {
      EXPECT_NE(check.find("symbolic link owned by another user"), std::string::npos) << check;
      EXPECT_EQ(write, check);
      EXPECT_EQ(read(victim), "precious\n");
    }
  }
}

// A planted 06777 file lends nothing; this user's own file keeps its
// permissions less set-id, sticky and write for others; umask 000 still
// gives 0644.
TEST(ReportFile, NeverTakesSetIdOrWritableModesFromAPlantedFile) {
  TempDir d;
  const fs::path p = d.path / "r.json";
  struct Case {
    const char* what;
    bool exists;
    uid_t owner;
    mode_t before, mask, after;
  };
  const Case cases[] = {
      {"another user's 06777 file", true, kOther, 06777, 022, 0644},
      {"another user's 0600 file", true, kOther, 0600, 022, 0644},
      {"this user's 0600 file", true, 0, 0600, 022, 0600},
      {"this user's 06777 file", true, 0, 06777, 022, 0755},
      {"a new file, umask 022", false, 0, 0, 022, 0644},
      {"a new file, umask 000", false, 0, 0, 000, 0644},
      {"a new file, umask 077", false, 0, 0, 077, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != geteuid() && geteuid() != 0) continue;
    fs::remove(p);
    if (c.exists) {
      std::ofstream(p) << "old\n";
      ASSERT_EQ(chown(p.c_str(), c.owner == 0 ? geteuid() : c.owner, 0), 0);
      ASSERT_EQ(chmod(p.c_str(), c.before), 0);
    }
    Umask m(c.mask);
    ASSERT_EQ(write_file_atomically(p.string(), "new\n"), "");
    EXPECT_EQ(mode_of(p), c.after);
    EXPECT_EQ(read(p), "new\n");
  }
}
#endif
