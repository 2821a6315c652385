// Files read as root that someone else may have planted: the screening state,
// merge's reports, recorded sysfs trees. A read never blocks (a FIFO), never
// reads without end (/dev/zero, a huge file) and says who may change it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kxstress {

struct InputFile {
  std::string text;
  std::string error;    // empty when read; else why not ("is not a regular file", ...)
  bool missing = false; // no such file (error is set too)
  // Whether a user other than this one owns the file or may write it (group
  // or others write), so its content cannot be trusted as this user's own.
  bool others_may_write = false;
};

// Reads a regular file of at most `cap` bytes, opened without blocking and
// without waiting for a writer. Anything else (FIFO, device, directory) or a
// larger file is refused with the reason.
InputFile read_input_file(const std::string& path, size_t cap);

// The same file opened as read_input_file opens it, of any size, for a
// reader that streams it (kxstress plot's series). nullptr with `error` set.
std::FILE* open_input_stream(const std::string& path, std::string& error);

#ifndef _WIN32
// The open behind read_input_file, for a reader that keeps the descriptor or
// reads it its own way (telemetry). fd >= 0 when opened; else `error` is
// errno when the open failed, or `refused` says why the file is not taken,
// in read_input_file's words. The size is checked here; a file that grows
// (procfs reports 0) is the reader's to stop at the cap.
struct OpenedInput {
  int fd = -1;
  int error = 0;
  std::string refused;
  bool others_may_write = false;
  uint64_t size = 0; // as fstat gave it when opened
};
OpenedInput open_input(const std::string& path, size_t cap);
#endif

// An exclusive lock held while the returned handle lives (>= 0), on a file
// beside the file a write to `path` replaces (a link resolved as the writes
// resolve it: "<target>.lock", cut short with a hash where that name is
// too long), so every name of one state meets one lock.
// Taken without waiting. -1 with `error` set when another process holds it
// (`held` set), or it cannot be made, or the lock file is another user's
// (or others may write it) or sits where another user could remove it.
int lock_beside(const std::string& path, std::string& error, bool* held = nullptr);
void unlock(int handle);

// KXSTRESS_SYSFS_ROOT: a recorded /sys and /proc tree read instead of the
// machine's (fleets' own tests). "" when unset. A run under it is blinded to
// this machine's MCE, EDAC and temperatures and must say so.
std::string sysfs_root_override();

} // namespace kxstress
