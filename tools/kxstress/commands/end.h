// The end of every command. Before the work, every path it will write is
// checked; after it, one outcome goes through the table of writers: the
// report file, the metrics file, the report on stdout, then the summary.
// A writer that fails changes the outcome before the writers that record
// it have their final say: the files already written are written again
// with the new exit code, so no file disagrees with the exit code, and
// where the report itself cannot be written the verdict line says so.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "report/outcome.h"

namespace kxstress {

// Where a command puts its outcome: json "" for none, "-" for stdout, else a
// file; prometheus "" for none, else a file (node_exporter textfile).
struct Destinations {
  std::string json, prometheus;
  // Other files the command writes as it goes (screen's --state): checked
  // with the rest, and never the same file as another destination.
  std::vector<std::string> others;
  // --series: "" for none, "-" for stdout, else a file written as the
  // command runs (report/series.h).
  std::string series;
};

// Before any work: "" when every destination can be written now and no two
// name the same file, else the message (exit 3, or 2 for two names of one
// file, as the caller's `same_file_code` says).
std::string destinations_problem(const Destinations& d, int& code);

// Writes the outcome to every destination, then prints the summary (with
// the final exit code) and names each writer that failed on stderr.
// Returns the outcome as it ends.
Outcome end_command(Outcome o, const Destinations& d, const std::function<void(int exit_code)>& summary = {});

// A command that stops before it has anything to report: the message on
// stderr, and the outcome with that one problem.
Outcome fail(int code, const std::string& message);

} // namespace kxstress
