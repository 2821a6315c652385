// The end of every command: its metrics file when asked, and the one-line
// verdict that main prints last, after the command has returned its exit
// code. Commands note what they found as they go (the report, or a problem
// with its message); the line is chosen once the final exit code is known,
// so it always agrees with it and is printed exactly once.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace kxstress::fleet {

// Writes the report's metrics (Prometheus text format) atomically to
// `path`. "" on success or when `path` is "", else the message.
std::string write_metrics(const std::string& path, const nlohmann::json& report);

// The report the command produced, for the verdict line.
void note_report(const nlohmann::json& report);

// What a command does once its report is out: the metrics (--prometheus,
// "" for none) and the note for the verdict line, both with `exit_code`,
// which holds once the report was written or not. "" or why the metrics
// could not be written.
std::string end_with_metrics(const std::string& prometheus, nlohmann::json report, int exit_code);

// A problem (or, for merge, the outcome) with the exit code it leads to and
// its one-line message.
void note_outcome(int exit_code, const std::string& message);

// The verdict line for the final exit code of `command`.
std::string final_verdict(int exit_code, const std::string& command);

} // namespace kxstress::fleet
