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

namespace kxstress {

// "0x4057e76a" for a 32-bit answer, "0x0123456789abcdef" for a 64-bit digest.
std::string hex_digest(uint64_t v, unsigned bits);

// "WRONG ANSWER", "CRASH" or "HANG".
const char* finding_word(TrapKind k);

// The WRONG ANSWER (CRASH, HANG) lines and, for checks some CPUs got wrong, the vote.
void print_failures(std::FILE* out, const Machine& m, const std::vector<Failure>& failures,
                    const std::map<std::string, Vote>& votes, uint64_t wrong_answers);

// "failures": one entry per kept failure.
nlohmann::json json_failures(const Machine& m, const std::vector<Failure>& failures);

// "references": {check name: hex digest}.
nlohmann::json json_references(const std::vector<Check>& checks);

} // namespace kxstress
