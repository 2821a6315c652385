// read_input_file: the whole file and nothing else, whatever its size says
// (procfs says 0), and a file over the cap refused (natively and under Wine).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/input_file.h"

using namespace kxstress;
namespace fs = std::filesystem;

namespace {

struct TempFile {
  fs::path path =
      fs::temp_directory_path() / ("kxstress-input-file-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  explicit TempFile(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  ~TempFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// Not a repeated byte: a read that lands at the wrong offset shows.
std::string text_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 26) % 26);
  return s;
}

} // namespace

TEST(InputFile, ReadsWholeFilesUpToTheCap) {
  const struct {
    size_t bytes, cap;
    bool refused;
  } cases[] = {{0, 100, false},    {1, 100, false},          {280, 1 << 20, false}, {4096, 4096, false},
               {4097, 4096, true}, {100000, 1 << 20, false}, {100000, 99999, true}, {(1 << 20) + 3, 32 << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, cap " << c.cap);
    const std::string want = text_of(c.bytes);
    const TempFile f(want);
    const InputFile in = read_input_file(f.path.string(), c.cap);
    if (c.refused) {
      EXPECT_NE(in.error.find("allowed"), std::string::npos) << in.error;
      EXPECT_TRUE(in.text.empty());
    } else {
      EXPECT_EQ(in.error, "");
      EXPECT_TRUE(in.text == want) << in.text.size() << " bytes read";
    }
  }
}

#ifdef __linux__
// procfs files have a size of 0: read until the end all the same.
TEST(InputFile, ReadsProcfsFilesWhoseSizeIsZero) {
  ASSERT_EQ(fs::file_size("/proc/self/maps"), 0u);
  const InputFile in = read_input_file("/proc/self/maps", 64 << 20);
  EXPECT_EQ(in.error, "");
  // Far more than one page, and whole lines to the end.
  EXPECT_GT(in.text.size(), 4096u);
  EXPECT_EQ(in.text.back(), '\n');
  EXPECT_NE(in.text.find("[stack]"), std::string::npos);
}
#endif
