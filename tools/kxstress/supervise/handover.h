// The worker's final summary as it crosses to the supervisor: one JSON
// document in a file both hold. The supervisor parses it as it would any
// outside input: a worker that scribbled gives a document that does not
// parse or does not fit, and the run is then reported from the journal.
#pragma once
#include <optional>
#include <string>

#include "supervise/supervisor.h"

namespace kxstress::supervise {

std::string handover_text(const Handover& h);
std::optional<Handover> parse_handover(const std::string& text);

} // namespace kxstress::supervise
