#include "run/screen_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"

namespace kxstress {
namespace {

using nlohmann::json;

json core_json(const PhysicalCore& c) {
  return {{"package", c.package}, {"core", c.core}, {"core_type", c.core_type}, {"cpus", c.cpus}};
}

void core_from(const json& j, PhysicalCore& c) {
  c.package = j.at("package").get<int>();
  c.core = j.at("core").get<int>();
  c.core_type = j.at("core_type").get<std::string>();
  c.cpus = j.at("cpus").get<std::vector<unsigned>>();
}

json failure_json(const Failure& f) {
  json j = {{"cpu", f.cpu},
            {"check", f.check},
            {"digest_bits", f.digest_bits},
            {"round", f.round},
            {"seconds", f.seconds},
            {"time", f.time},
            {"expected", f.expected},
            {"actual", f.actual},
            {"checkpoint", f.checkpoint ? json(*f.checkpoint) : json(nullptr)},
            {"memory_mismatches", f.memory_mismatches},
            {"retests", f.retests},
            {"reproduced", f.reproduced},
            {"memory", nullptr},
            {"condition", f.condition}};
  if (f.memory) j["memory"] = {f.memory->address, f.memory->expected, f.memory->actual, f.memory->written_by};
  return j;
}

Failure failure_from(const json& j) {
  Failure f;
  f.cpu = j.at("cpu").get<unsigned>();
  f.check = j.at("check").get<std::string>();
  f.digest_bits = j.at("digest_bits").get<unsigned>();
  f.round = j.at("round").get<uint64_t>();
  f.seconds = j.at("seconds").get<double>();
  f.time = j.at("time").get<std::string>();
  f.expected = j.at("expected").get<uint64_t>();
  f.actual = j.at("actual").get<uint64_t>();
  if (!j.at("checkpoint").is_null()) f.checkpoint = j.at("checkpoint").get<unsigned>();
  f.memory_mismatches = j.at("memory_mismatches").get<uint64_t>();
  f.retests = j.at("retests").get<unsigned>();
  f.reproduced = j.at("reproduced").get<unsigned>();
  if (j.contains("condition")) f.condition = j.at("condition").get<std::string>(); // absent before conditions
  if (const json& m = j.at("memory"); !m.is_null())
    f.memory = check::MemoryMismatch{m.at(0).get<uint64_t>(), m.at(1).get<uint64_t>(), m.at(2).get<uint64_t>(), 0,
                                     m.size() > 3 ? m.at(3).get<int>() : -1}; // absent before the handoff
  return f;
}

std::optional<CoreVerdict> verdict_of(const std::string& name) {
  for (CoreVerdict v : {CoreVerdict::Passed, CoreVerdict::WrongAnswer, CoreVerdict::Suspect})
    if (name == verdict_name(v)) return v;
  return std::nullopt;
}

} // namespace

json to_json(const ScreenState& s) {
  json cores = json::array();
  for (const CoreResult& r : s.cores) {
    json failures = json::array();
    for (const Failure& f : r.failures) failures.push_back(failure_json(f));
    json conditions = json::array();
    for (const ConditionTally& t : r.conditions)
      conditions.push_back({{"condition", t.condition}, {"passes", t.passes}, {"wrong", t.wrong}, {"steps", t.steps}});
    cores.push_back({{"core", core_json(r.core)},
                     {"conditions", conditions},
                     {"wall_seconds", r.wall_seconds},
                     {"judged_seconds", r.judged_seconds},
                     {"verdict", verdict_name(r.verdict)},
                     {"passes", r.passes},
                     {"wrong", r.wrong},
                     {"retests", r.retests},
                     {"reproduced", r.reproduced},
                     {"suspect_check", r.suspect_check},
                     {"suspect_since", r.suspect_since},
                     {"failures", failures}});
  }
  json under = nullptr;
  if (s.under_test)
    under = {{"core", core_json(s.under_test->core)}, {"check", s.under_test->check}, {"since", s.under_test->since}};
  return {{"schema", "kxstress-screen-state"},
          {"version", 1},
          {"signature", s.signature},
          {"cores", cores},
          {"under_test", under},
          {"finished", s.finished}};
}

std::string from_json(const json& j, ScreenState& s) {
  try {
    if (j.at("schema") != "kxstress-screen-state" || j.at("version") != 1) return "not a version 1 screening state";
    s = {};
    s.signature = j.at("signature");
    for (const json& c : j.at("cores")) {
      CoreResult r;
      core_from(c.at("core"), r.core);
      const auto v = verdict_of(c.at("verdict").get<std::string>());
      if (!v) return fmt::format("unknown verdict {}", c.at("verdict").dump());
      r.verdict = *v;
      r.passes = c.at("passes").get<uint64_t>();
      r.wrong = c.at("wrong").get<uint64_t>();
      r.retests = c.at("retests").get<unsigned>();
      r.reproduced = c.at("reproduced").get<unsigned>();
      r.suspect_check = c.at("suspect_check").get<std::string>();
      r.suspect_since = c.at("suspect_since").get<std::string>();
      for (const json& f : c.at("failures")) r.failures.push_back(failure_from(f));
      if (c.contains("conditions")) { // absent in states written before conditions and judged time
        for (const json& t : c.at("conditions"))
          r.conditions.push_back({t.at("condition").get<std::string>(), t.at("passes").get<uint64_t>(),
                                  t.at("wrong").get<uint64_t>(), t.at("steps").get<uint64_t>()});
        r.wall_seconds = c.at("wall_seconds").get<double>();
        r.judged_seconds = c.at("judged_seconds").get<std::vector<double>>();
      }
      s.cores.push_back(std::move(r));
    }
    if (const json& u = j.at("under_test"); !u.is_null()) {
      ScreenState::UnderTest t;
      core_from(u.at("core"), t.core);
      t.check = u.at("check").get<std::string>();
      t.since = u.at("since").get<std::string>();
      s.under_test = std::move(t);
    }
    s.finished = j.at("finished").get<bool>();
  } catch (const json::exception& e) {
    return e.what();
  }
  return "";
}

std::optional<ScreenState> load_state(const std::string& path, std::string& error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (errno == ENOENT) return std::nullopt;
    error = fmt::format("cannot read the state file '{}': {}", path, std::strerror(errno));
    return std::nullopt;
  }
  std::stringstream text;
  text << f.rdbuf();
  const json j = json::parse(text.str(), nullptr, false);
  ScreenState s;
  const std::string why = j.is_discarded() ? "not JSON" : from_json(j, s);
  if (!why.empty()) {
    error = fmt::format("the state file '{}' is not a screening state ({})", path, why);
    return std::nullopt;
  }
  return s;
}

std::string save_state(const std::string& path, const ScreenState& s) {
  return write_file_atomically(path, to_json(s).dump(1) + "\n");
}

} // namespace kxstress
