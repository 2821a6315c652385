/*
 * Cuts a file into lines from a buffer that is refilled chunk by chunk. next() looks for a newline
 * from at_ onwards and calls fill() when there is none; fill() appends up to 64 KiB of stored
 * bytes, passed through the gzip reader if open() made one. The first error stays in error_ and
 * ends further reading.
 */
#include "platform/line_reader.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "platform/input_file.h"

namespace kxstress {

LineReader::~LineReader() {
  if (f_ != nullptr) std::fclose(f_);
}

std::string LineReader::open(const std::string& path) {
  f_ = open_input_stream(path, error_);
  if (f_ == nullptr) return error_;
  // The first bytes say whether it is gzip; they are text otherwise.
  std::string head(2, '\0');
  // These two bytes are consumed from the stream, so they must go into buf_ or the decompressor
  // below. A shorter file leaves a shorter head and counts as plain text.
  const size_t n = std::fread(head.data(), 1, head.size(), f_);
  head.resize(n);
  raw_bytes_ = n;
  if (is_gzip(head)) {
    gzip_ = std::make_unique<GzipReader>();
    if (const std::string why = gzip_->feed(head, buf_); !why.empty()) return error_ = why;
  } else {
    buf_ = head;
  }
  if (std::ferror(f_)) return error_ = std::strerror(errno);
  return {};
}

bool LineReader::fill() {
  if (eof_ || !error_.empty() || f_ == nullptr) return false;
  char chunk[1 << 16];
  const size_t n = std::fread(chunk, 1, sizeof chunk, f_);
  raw_bytes_ += n;
  if (n == 0) {
    if (std::ferror(f_)) error_ = std::strerror(errno);
    eof_ = true;
    return false;
  }
  // What was used is dropped first: the buffer holds one line and a chunk.
  buf_.erase(0, at_);
  at_ = 0;
  if (gzip_ == nullptr) {
    buf_.append(chunk, n);
  } else if (const std::string why = gzip_->feed({chunk, n}, buf_); !why.empty()) {
    error_ = why;
    return false;
  }
  return true;
}

bool LineReader::next(std::string& line, bool& last) {
  last = false;
  for (;;) {
    const size_t nl = buf_.find('\n', at_);
    if (nl != std::string::npos) {
      line.assign(buf_, at_, nl - at_);
      at_ = nl + 1;
      return true;
    }
    if (buf_.size() - at_ > kMaxLine) {
      error_ = fmt::format("a line longer than {} MiB", kMaxLine >> 20);
      return false;
    }
    if (!fill()) break;
  }
  // After an error the unfinished line is withheld. "a\nb" yields "a", then "b" with last set;
  // "a\n" yields only "a", with no empty line after it.
  if (!error_.empty() || at_ == buf_.size()) return false;
  line.assign(buf_, at_, std::string::npos);
  at_ = buf_.size();
  last = true;
  return true;
}

} // namespace kxstress
