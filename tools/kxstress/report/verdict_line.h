// The one-line verdict every command ends with, for health-check frameworks
// (Slurm, node-problem-detector) that judge a node by an exit code and one
// line. Its shape is part of kxstress(1) and does not change:
//   kxstress: STATUS DETAIL
// STATUS is one word: PASS, FAIL, HWERROR, TEMPLIMIT, RESOURCE, INTERRUPTED
// or USAGE, matching the exit code 0, 1, 5, 6, 3, 4, 2.
#pragma once
#include <string>
#include <string_view>

#include "report/report_view.h"

namespace kxstress::fleet {

// The status word of an exit code.
const char* status_word(int exit_code);

// The line for a command that produced a report.
std::string verdict_line(const ReportView& r);

// The line for a command that stopped before it had a report: a usage
// error, a resource problem while starting, the merge's own verdict.
std::string verdict_line(int exit_code, std::string_view detail);

} // namespace kxstress::fleet
