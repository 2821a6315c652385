// The report file an operator depends on: checked before a run, so an
// hours-long burn-in never ends with nowhere to put its result, and written
// atomically, so a crash or kill -9 leaves the old report or the new one,
// never half of one.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

namespace kxstress {

// Empty when `path` can take a report now, else the reason (strerror text or
// "is a directory", "is not a regular file", "is read-only"). A read-only
// file is refused even where the process could replace it (as root).
std::string report_path_problem(const std::string& path);

// The file a write to `path` replaces, in `target`: a final symbolic link
// resolved where the rule of the writes below follows it, else `path`
// itself. Empty, or why the path is refused.
std::string replaced_file(const std::string& path, std::string& target);

// Writes `text` to a temporary file in the same directory, fsyncs it, renames
// it over `path` and fsyncs the directory. Empty on success, else the reason;
// the temporary file never stays behind.
std::string write_file_atomically(const std::string& path, std::string_view text);

// A file written as it goes, line by line, so that a kill leaves every line
// written (a series): made new beside `path` with this process's close-on-exec
// descriptor, mode 0644 less the umask (or the mode of this user's own file
// there, never another user's), renamed over `path` at once, and returned
// open for writing. The same symbolic-link rule as the report. Null with
// `error` set when it cannot be.
std::FILE* open_fresh_file(const std::string& path, std::string& error);

// Whether two paths name one file: the same inode where both exist, else the
// same resolved directory and name. Text alone is not enough ("./a" is "a").
bool same_file(const std::string& a, const std::string& b);

} // namespace kxstress
