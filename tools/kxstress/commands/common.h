// What the commands share: messages, the CPU selection, the report's path
// checked before and written after, and the end of every command.
#pragma once
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "report/json_report.h"
#include "run/stress.h"

namespace kxstress {

// One clear line on stderr, then the exit code.
int fail(int code, const std::string& message);

// Where the text for people goes: stderr when the report holds stdout.
std::FILE* human_stream(const std::string& json);

// Resolves --cpus against the CPUs online and this process's affinity: "all"
// is every online CPU the process may run on; a CPU outside the affinity is
// a usage error that names the allowed set.
bool select_cpus(const Machine& m, const std::string& text, std::vector<unsigned>& cpus, std::string& error);

// Before any work: the report's file can be written. "" or the message.
std::string report_path_message(const std::string& json);

// "no CPUs found (<reason>)" when the machine description holds none.
std::string no_cpus_message(const Machine& m);

// Writes the report to stdout ("-") or atomically to its file (nothing for
// ""). "" or the message.
std::string emit_report(const std::string& json, const nlohmann::json& report);

// The end of run and verify (and of a command that found no CPUs): the
// report and the metrics (--prometheus, "" for none), then the summary with
// the verdict that holds once they were written or not, then the exit code
// by precedence.
int finish(const Machine& m, const RunOutcome& o, ReportContext ctx, const std::string& json, std::FILE* out,
           bool summary, const std::string& prometheus);

} // namespace kxstress
