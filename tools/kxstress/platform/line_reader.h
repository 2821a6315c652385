// A text file read once, line by line, in bounded memory whatever its
// length: plain, or gzip (told by its first two bytes, not by its name).
// Opened as read_input_file opens (never a FIFO, a device or a directory).
#pragma once
#include <cstdio>
#include <memory>
#include <string>

#include "platform/gzip_stream.h"

namespace kxstress {

class LineReader {
public:
  LineReader() = default;
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // "" or why the file cannot be read.
  std::string open(const std::string& path);
  // The next line without its newline; false at the end or on an error
  // (error() says which). `last` is set when the line had no newline: the
  // end of the file, perhaps cut by a kill. A line longer than `max_line`
  // bytes is an error, not a reason to hold the file in memory.
  bool next(std::string& line, bool& last);
  const std::string& error() const { return error_; }
  bool compressed() const { return gzip_ != nullptr; }
  uint64_t bytes_read() const { return raw_bytes_; } // as stored (compressed or not)

  static constexpr size_t kMaxLine = size_t(256) << 20;

private:
  bool fill(); // more text into buf_; false at the end or on an error
  std::FILE* f_ = nullptr;
  std::unique_ptr<GzipReader> gzip_;
  std::string buf_, error_;
  size_t at_ = 0;
  bool eof_ = false;
  uint64_t raw_bytes_ = 0;
};

} // namespace kxstress
