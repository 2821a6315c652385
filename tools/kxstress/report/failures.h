// The screening's part of the summary and of the JSON report: each failure
// with where the CPU sits and where the pass first went wrong, the
// references the CPUs were judged against, and the vote as extra evidence.
#pragma once
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "run/judge.h"
#include "telemetry/telemetry.h"

namespace kxstress::telemetry {
class Session;
}

namespace kxstress {

// "0x4057e76a" for a 32-bit answer, "0x0123456789abcdef" for a 64-bit digest.
std::string hex_digest(uint64_t v, unsigned bits);

// "WRONG ANSWER", "CRASH" or "HANG".
const char* finding_word(TrapKind k);

// EDAC's sysfs counts errors per DIMM but maps no addresses to DIMMs (its
// drivers decode only the errors they see). So a word of the memory check
// that read back wrong is tied to the DIMMs whose counters rose during the
// run: the only DIMMs the kernel names. Empty when EDAC is not read.
struct DimmEvidence {
  bool edac = false;                            // the memory_errors source was read
  std::vector<telemetry::HardwareError> errors; // EDAC errors attributed to a DIMM
};
DimmEvidence dimm_evidence(const telemetry::Session* s); // null: no telemetry

// The WRONG ANSWER (CRASH, HANG) lines and, for checks some CPUs got wrong, the vote.
void print_failures(std::FILE* out, const Machine& m, const std::vector<Failure>& failures,
                    const std::map<std::string, Vote>& votes, uint64_t wrong_answers, const DimmEvidence& dimms = {});

// "failures": one entry per kept failure.
nlohmann::json json_failures(const Machine& m, const std::vector<Failure>& failures, const DimmEvidence& dimms = {});

// "references": {check name: hex digest}.
nlohmann::json json_references(const std::vector<Check>& checks);

} // namespace kxstress
