// The process's standing with the kernel's OOM killer. On a shared host the
// screening tool should be taken before a service: the commands that do the
// work raise /proc/self/oom_score_adj before their threads start.
#pragma once
#include <optional>
#include <string>

namespace kxstress {

// The default the commands raise the score to (of -1000 to 1000).
constexpr int kDefaultOomScoreAdj = 500;

// Sets oom_score_adj to `value`; with `only_raise`, leaves a higher value as
// it is (a service manager's own choice). Returns the value in effect
// afterwards (none where the system has no such setting, or it cannot be
// read) and sets `error` when it could not be written (lowering it takes
// CAP_SYS_RESOURCE).
std::optional<int> set_oom_score_adj(int value, bool only_raise, std::string& error);

// The value in effect, none where unknown.
std::optional<int> oom_score_adj();

} // namespace kxstress
