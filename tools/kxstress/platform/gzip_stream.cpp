#include "platform/gzip_stream.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace kxstress {
namespace {

// windowBits 15 with 16 added: a gzip header and trailer, not zlib's.
constexpr int kGzipWindow = 15 + 16;
// 32 added instead of 16: inflate takes gzip or zlib, told by the header.
constexpr int kAnyWindow = 15 + 32;

} // namespace

bool is_gzip(std::string_view b) { return b.size() >= 2 && uint8_t(b[0]) == 0x1f && uint8_t(b[1]) == 0x8b; }

GzipWriter::~GzipWriter() {
  if (open_) deflateEnd(&z_);
}

std::string GzipWriter::begin(std::FILE* f) {
  f_ = f;
  // Level 6 (zlib's default); memLevel 8. A line of a 256-CPU machine is
  // tens of kB: the 32 kB window still sees the line before it.
  if (deflateInit2(&z_, 6, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return z_.msg ? z_.msg : "zlib cannot start";
  open_ = true;
  return {};
}

std::string GzipWriter::deflate_out(std::string_view text, int flush) {
  if (!open_) return "the gzip stream is closed";
  unsigned char buf[16384];
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z_.avail_in = uInt(text.size());
  int rc = Z_OK;
  do {
    z_.next_out = buf;
    z_.avail_out = sizeof buf;
    rc = deflate(&z_, flush);
    if (rc == Z_STREAM_ERROR) return "zlib failed";
    const size_t n = sizeof buf - z_.avail_out;
    errno = 0;
    if (n != 0 && std::fwrite(buf, 1, n, f_) != n) return errno ? std::strerror(errno) : "short write";
  } while (z_.avail_out == 0 || z_.avail_in != 0);
  errno = 0;
  if (std::fflush(f_) != 0) return errno ? std::strerror(errno) : "cannot flush";
  return {};
}

std::string GzipWriter::write(std::string_view text) { return deflate_out(text, Z_SYNC_FLUSH); }

std::string GzipWriter::finish() {
  if (!open_) return {};
  std::string why = deflate_out({}, Z_FINISH);
  deflateEnd(&z_);
  open_ = false;
  return why;
}

GzipReader::GzipReader() { open_ = inflateInit2(&z_, kAnyWindow) == Z_OK; }

GzipReader::~GzipReader() {
  if (open_) inflateEnd(&z_);
}

std::string GzipReader::feed(std::string_view in, std::string& out) {
  if (!open_) return "zlib cannot start";
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = uInt(in.size());
  unsigned char buf[65536];
  while (z_.avail_in != 0) {
    z_.next_out = buf;
    z_.avail_out = sizeof buf;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - z_.avail_out);
    if (rc == Z_STREAM_END) {
      inflateReset(&z_); // another member may follow
      continue;
    }
    if (rc == Z_BUF_ERROR) break; // wants more input than there is
    if (rc != Z_OK) return fmt::format("not a readable gzip stream ({})", z_.msg ? z_.msg : "corrupt");
  }
  // Output that filled the buffer with input left over loops above; with
  // the input used up, what inflate still holds comes out now.
  for (;;) {
    z_.next_out = buf;
    z_.avail_out = sizeof buf;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - z_.avail_out);
    if (rc == Z_STREAM_END) inflateReset(&z_);
    if (z_.avail_out != 0 || (rc != Z_OK && rc != Z_STREAM_END)) break;
  }
  return {};
}

} // namespace kxstress
