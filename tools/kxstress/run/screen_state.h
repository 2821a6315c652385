// The state file of screen: which screening it belongs to, the verdict of
// every core judged so far, and the core and check under test right now. It
// is rewritten atomically (temporary file, fsync, rename) before each check,
// so after a crash it names the core that was under test.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "run/screen.h"

namespace kxstress {

struct ScreenState {
  nlohmann::json signature; // the command's settings: a resume must match them
  std::vector<CoreResult> cores;
  struct UnderTest {
    PhysicalCore core;
    std::string check;
    std::string since;
  };
  std::optional<UnderTest> under_test;
  bool finished = false;
  // The boot the state was written in (/proc/sys/kernel/random/boot_id);
  // empty in states written before it or where none is readable.
  std::string boot_id;
  // A core the process was killed under from outside on this boot, waiting
  // for its retest: screened first on resume, judged by that retest.
  std::optional<UnderTest> interrupted;
};

// This boot's id, "" where there is none (not Linux, no procfs).
std::string current_boot_id();

// --smt in a state's signature: 1 and 2 as numbers (as states have always
// carried them), "each" as a string; nullopt for anything else.
nlohmann::json smt_json(Smt s);
std::optional<Smt> smt_from_json(const nlohmann::json& j);

nlohmann::json to_json(const ScreenState& s);
// Empty on success, else why the text is not a state file.
std::string from_json(const nlohmann::json& j, ScreenState& s);

// A state file is a few KiB per hundred cores: larger is not one.
constexpr size_t kMaxStateBytes = size_t(4) << 20;
constexpr size_t kMaxStateNesting = 16;

// Missing file: nullopt and no error. Not a regular file, larger than
// kMaxStateBytes, owned or writable by another user, unreadable or
// malformed: `error` set. Unreadable or malformed: `error` set.
std::optional<ScreenState> load_state(const std::string& path, std::string& error);
// Temporary file in the same directory, fsync, rename, fsync the directory.
// Empty on success, else the reason.
std::string save_state(const std::string& path, const ScreenState& s);

} // namespace kxstress
