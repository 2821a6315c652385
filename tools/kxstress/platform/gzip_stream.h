// gzip for the series, both ways. Written, each piece ends in a sync flush,
// so that a process killed at any moment leaves a file whose every flushed
// piece decompresses (zcat prints them, then says the end is missing). Read,
// a file ending anywhere gives what it holds up to there.
#pragma once
#include <zlib.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace kxstress {

// The two bytes every gzip member starts with (RFC 1952).
bool is_gzip(std::string_view first_bytes);

class GzipWriter {
public:
  GzipWriter() = default;
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Compresses into `f` (not owned). "" or why zlib cannot start.
  std::string begin(std::FILE* f);
  // Compresses `text`, sync-flushes it and writes it out with fflush.
  // "" or why not (errno is left as the failed write set it).
  std::string write(std::string_view text);
  // Ends the gzip member (its CRC and length): a reader then sees it whole.
  std::string finish();

private:
  std::string deflate_out(std::string_view text, int flush);
  z_stream z_{};
  std::FILE* f_ = nullptr;
  bool open_ = false;
};

// Decompresses gzip as it arrives, member after member (as `cat a.gz b.gz`
// makes). Input that ends inside a member is simply the end.
class GzipReader {
public:
  GzipReader();
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Appends what `in` decompresses to onto `out`. "" or why the data is not
  // gzip (a corrupt stream).
  std::string feed(std::string_view in, std::string& out);

private:
  z_stream z_{};
  bool open_ = false;
};

} // namespace kxstress
