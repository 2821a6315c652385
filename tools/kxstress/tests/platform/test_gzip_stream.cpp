/*
 * Writes gzip with GzipWriter and reads it back with LineReader, to show that a stream cut short
 * still yields its finished lines and that the reader also takes plain text, joined gzip members
 * and an empty file. The writer works on a FILE that the caller opens and closes, in the order
 * begin, write, finish. read_lines gathers what both tests compare: the lines, the flag of the
 * last one and the error text.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/gzip_stream.h"
#include "platform/line_reader.h"

namespace kxstress {
namespace {

std::string temp_path(const char* name) {
  // The same name gives the same path within a test, so files that exist side by side need
  // different names.
  return (std::filesystem::temp_directory_path() /
          fmt::format("kx-gzip-{}-{}", name, ::testing::UnitTest::GetInstance()->random_seed()))
      .string();
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void spit(const std::string& path, const std::string& bytes) {
  // Truncation matters because one path is reused for contents of different lengths; an old tail
  // would be read as data.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

// Every line, and whether the last had no newline.
std::vector<std::string> read_lines(const std::string& path, bool& cut, std::string& error) {
  LineReader r;
  std::vector<std::string> out;
  // Overwritten on each pass with that line's flag, this ends as the last line's; if no line is
  // read it stays false.
  cut = false;
  if (error = r.open(path); !error.empty()) return out;
  std::string line;
  bool last = false;
  while (r.next(line, last)) out.push_back(line), cut = last;
  // The loop's end does not say whether the data ran out or was faulty; this does.
  error = r.error();
  return out;
}

std::vector<std::string> sample_lines(size_t n) {
  std::vector<std::string> v;
  // t makes each line unique, so a line read out of place shows; temp_c alone repeats every 17
  // lines.
  for (size_t i = 0; i < n; ++i)
    v.push_back(fmt::format(R"({{"t":{},"cpus":[{{"cpu":0,"temp_c":{}}}]}})", i, 40 + i % 17));
  return v;
}

// Written with a sync flush per line, a file cut anywhere (a kill) gives its
// whole lines up to the cut, and at most a prefix of the next marked last.
TEST(GzipStream, EveryCutLeavesTheLinesWrittenBeforeIt) {
  const std::string path = temp_path("cut");
  const std::vector<std::string> lines = sample_lines(60);
  std::vector<long> ends; // the file's size after each line
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    GzipWriter w;
    ASSERT_EQ(w.begin(f), "");
    for (const std::string& l : lines) {
      ASSERT_EQ(w.write(l + "\n"), "");
      // ftell also counts bytes still in stdio's buffer, so this is the size the file has once
      // they are written out.
      ends.push_back(std::ftell(f));
    }
    ASSERT_EQ(w.finish(), "");
    std::fclose(f);
  }
  const std::string whole = slurp(path);
  ASSERT_TRUE(is_gzip(whole));
  const std::string cut_path = temp_path("cut-part");
  for (size_t k : {size_t(0), size_t(1), size_t(17), size_t(59)})
    for (long extra : {0L, 3L}) {
      SCOPED_TRACE(fmt::format("cut after line {} and {} bytes", k + 1, extra));
      const size_t size = std::min(whole.size(), size_t(ends[k] + extra));
      spit(cut_path, whole.substr(0, size));
      bool cut = false;
      std::string error;
      const auto got = read_lines(cut_path, cut, error);
      EXPECT_EQ(error, "");
      ASSERT_GE(got.size(), k + 1);
      for (size_t i = 0; i <= k; ++i) EXPECT_EQ(got[i], lines[i]);
      // For k = 17, 18 whole lines must be there, and a 19th may follow if the extra bytes decode
      // to part of it.
      if (got.size() > k + 1) {
        EXPECT_EQ(got.size(), k + 2);
        EXPECT_TRUE(cut) << "a partial line is the last";
        EXPECT_EQ(lines[k + 1].rfind(got[k + 1], 0), 0u) << "the partial line is a prefix of the next";
      }
    }
  bool cut = true;
  std::string error;
  EXPECT_EQ(read_lines(path, cut, error), lines);
  EXPECT_FALSE(cut);
  std::filesystem::remove(path);
  std::filesystem::remove(cut_path);
}

TEST(GzipStream, PlainTextConcatenatedMembersAndCorruptData) {
  const std::string path = temp_path("kinds");
  auto gz = [](const std::string& text) {
    // One name is enough even for gz(a) + gz(b), since each call removes its file before the other
    // starts.
    const std::string p = temp_path("member");
    std::FILE* f = std::fopen(p.c_str(), "wb");
    GzipWriter w;
    EXPECT_EQ(w.begin(f), "");
    EXPECT_EQ(w.write(text), "");
    EXPECT_EQ(w.finish(), "");
    std::fclose(f);
    std::string bytes = slurp(p);
    std::filesystem::remove(p);
    return bytes;
  };
  std::string corrupt = gz("a\nb\n");
  corrupt[12] ^= 0x55; // inside the deflate data
  const struct {
    const char* what;
    // A gzip stream starts with 0x1f 0x8b, so 0x1f alone has to be read as text. Joined members
    // must read on past the first one's end, giving a, b and c.
    std::string bytes;
    std::vector<std::string> lines;
    bool cut;
    bool error;
  } cases[] = {
      {"plain text, last line without newline", "one\ntwo\nthr", {"one", "two", "thr"}, true, false},
      {"plain text starting with 0x1f alone", "\x1f\n", {"\x1f"}, false, false},
      {"empty file", "", {}, false, false},
      {"two gzip members (cat a.gz b.gz)", gz("a\nb\n") + gz("c\n"), {"a", "b", "c"}, false, false},
      {"corrupt gzip", corrupt, {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spit(path, c.bytes);
    bool cut = false;
    std::string error;
    const auto got = read_lines(path, cut, error);
    EXPECT_EQ(!error.empty(), c.error) << error;
    // How many lines come out before the fault is left open, so they are not compared for corrupt
    // data.
    if (!c.error) {
      EXPECT_EQ(got, c.lines);
      EXPECT_EQ(cut, c.cut);
    }
  }
  std::filesystem::remove(path);
}

} // namespace
} // namespace kxstress
