// The report as Prometheus metrics in the text exposition format that
// node_exporter's textfile collector reads. Names carry the kxstress_
// prefix and base units (seconds, celsius); counts end in _total. Every
// series carries the command, so the files of a run and of a verify can sit
// in one collector directory without clashing.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "report/report_view.h"

namespace kxstress::fleet {

std::string prometheus_text(const ReportView& r);

// Writes the report's metrics atomically to `path`. "" on success or when
// `path` is "", else the message.
std::string write_metrics(const std::string& path, const nlohmann::json& report);

} // namespace kxstress::fleet
