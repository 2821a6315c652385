// What every command shares: the one-line error, the CPU selection and the
// JSON report's destination.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "machine.h"

namespace kxstress {

// One clear line on stderr, then the exit code.
int fail(int code, const std::string& message);

// Resolves --cpus against the CPUs this machine has online.
bool select_cpus(const Machine& m, const std::string& text, std::vector<unsigned>& cpus, std::string& error);

// To FILE, or to stdout for "-"; nothing for "".
bool write_json(const std::string& path, const nlohmann::json& j, std::string& error);

} // namespace kxstress
