// Telemetry as the operator sees it: the status line's part, the sources in
// `kxstress info`, the summary's section and the report's fields.
#pragma once
#include <cstdio>
#include <nlohmann/json.hpp>

#include "telemetry/sampler.h"
#include "telemetry/telemetry.h"

namespace kxstress::telemetry {

// "1 MCE, 2 throttle, hottest CPU 3 81C, clock min/median 2900/3400 MHz"; empty before the first sample.
std::string status_fragment(const Live& l);

void print_sources(std::FILE* out, const std::vector<SourceStatus>& sources);

// Per-CPU table, warnings (throttling, clock drops, thermal interrupts), the
// hardware errors, the temperature limit.
// `verbose` adds the sources that are unavailable, and why (the command's
// first lines already counted them).
void print_summary(std::FILE* out, const Telemetry& t, const std::optional<LimitHit>& hit, bool verbose = false);

// One line naming a hardware error: "CPU 2: 1 machine-check exception (MCE)".
std::string describe(const HardwareError& e);

nlohmann::json sources_json(const std::vector<SourceStatus>& sources);
// One sample as a row of the report's "samples" (the report keeps a thinned
// series; a series file can write every sample through Telemetry::on_sample).
nlohmann::json sample_json(const Telemetry& t, const Sample& x);
// The report's "telemetry" object.
nlohmann::json telemetry_json(const Telemetry& t, const Sampler* s);
// The report's "hardware_errors" array.
nlohmann::json hardware_errors_json(const std::vector<HardwareError>& errors);

} // namespace kxstress::telemetry
