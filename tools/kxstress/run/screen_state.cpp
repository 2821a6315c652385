#include "run/screen_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <set>
#include <stdexcept>
#include <string_view>

#include "base/json_nesting.h"
#include "base/printable.h"
#include "platform/atomic_file.h"
#include "platform/input_file.h"

namespace kxstress {
namespace {

using nlohmann::json;

json core_json(const PhysicalCore& c) {
  return {{"package", c.package}, {"core", c.core}, {"core_type", c.core_type}, {"cpus", c.cpus}};
}

// Every field of a state file is checked for its type and range: the file
// may be corrupt or forged, and a value out of range would print as nonsense
// or crash a later step.
constexpr uint64_t kMaxCount = uint64_t(1) << 53; // exact in a double, as the report carries it
constexpr unsigned kMaxCpu = 1u << 20;

uint64_t count_at(const json& j, const char* key, uint64_t max = kMaxCount) {
  const json& v = j.at(key);
  if (!v.is_number_unsigned() || v.get<uint64_t>() > max)
    throw std::out_of_range(fmt::format("'{}' is not a whole number from 0 to {}", key, max));
  return v.get<uint64_t>();
}

unsigned small_count_at(const json& j, const char* key) { return unsigned(count_at(j, key, UINT32_MAX)); }

int index_at(const json& j, const char* key) {
  const json& v = j.at(key);
  if (!v.is_number_integer() || v.get<int64_t>() < -1 || v.get<int64_t>() > int64_t(kMaxCpu))
    throw std::out_of_range(fmt::format("'{}' is not an index from -1 to {}", key, kMaxCpu));
  return int(v.get<int64_t>());
}

std::string text_at(const json& j, const char* key) {
  const json& v = j.at(key);
  if (!v.is_string()) throw std::out_of_range(fmt::format("'{}' is not a string", key));
  return v.get<std::string>();
}

unsigned cpu_of(const json& v) {
  if (!v.is_number_unsigned() || v.get<uint64_t>() >= kMaxCpu)
    throw std::out_of_range(
        fmt::format("a CPU number {} is out of range", v.is_number() ? v.dump() : "that is not one"));
  return unsigned(v.get<uint64_t>());
}

void core_from(const json& j, PhysicalCore& c) {
  c.package = index_at(j, "package");
  c.core = index_at(j, "core");
  c.core_type = text_at(j, "core_type");
  const json& cpus = j.at("cpus");
  if (!cpus.is_array() || cpus.empty()) throw std::out_of_range("a core without CPUs");
  for (const json& cpu : cpus) c.cpus.push_back(cpu_of(cpu));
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
            {"condition", f.condition},
            {"threads", f.threads}};
  if (f.memory) j["memory"] = {f.memory->address, f.memory->expected, f.memory->actual, f.memory->written_by};
  return j;
}

Failure failure_from(const json& j) {
  Failure f;
  f.cpu = cpu_of(j.at("cpu"));
  f.check = text_at(j, "check");
  f.digest_bits = small_count_at(j, "digest_bits");
  f.round = count_at(j, "round");
  if (!j.at("seconds").is_number() || !(j.at("seconds").get<double>() >= 0))
    throw std::out_of_range("'seconds' is not a time");
  f.seconds = j.at("seconds").get<double>();
  f.time = text_at(j, "time");
  f.expected = count_at(j, "expected", UINT64_MAX);
  f.actual = count_at(j, "actual", UINT64_MAX);
  if (!j.at("checkpoint").is_null()) f.checkpoint = small_count_at(j, "checkpoint");
  f.memory_mismatches = count_at(j, "memory_mismatches");
  f.retests = small_count_at(j, "retests");
  f.reproduced = small_count_at(j, "reproduced");
  if (j.contains("condition")) f.condition = text_at(j, "condition"); // absent before conditions
  if (j.contains("threads")) {                                        // absent before the steps of a core
    f.threads = text_at(j, "threads");
    if (f.threads != "" && f.threads != "alone" && f.threads != "together")
      throw std::out_of_range("'threads' is not alone or together");
  }
  if (const json& m = j.at("memory"); !m.is_null()) {
    // The fourth, the CPU that wrote the word (-1: the reader's own share), is absent before the handoff.
    if (!m.is_array() || (m.size() != 3 && m.size() != 4))
      throw std::out_of_range("'memory' is not [address, expected, actual, written by]");
    const json words = {{"a", m.at(0)}, {"e", m.at(1)}, {"x", m.at(2)}};
    f.memory = check::MemoryMismatch{count_at(words, "a", UINT64_MAX), count_at(words, "e", UINT64_MAX),
                                     count_at(words, "x", UINT64_MAX)};
    if (m.size() == 4 &&
        !(m.at(3).is_number_integer() && m.at(3).get<int64_t>() >= -1 && m.at(3).get<int64_t>() < int64_t{1} << 20))
      throw std::out_of_range("'memory' names no CPU that wrote it");
    if (m.size() == 4) f.memory->written_by = m.at(3).get<int>();
  }
  return f;
}

// The names a state may give its checks: those of its own signature (the
// screening's checks, which a resume matches against the catalogue's), and
// for the check under test the label the screening writes:
//   NAME[ under COND][ on its threads together | on CPU N alone[, retesting its failure together]]
// with "retest" for a core's retests. Every state's signature lists its
// checks; one without the list cannot resume (it matches no command), and
// --status holds the list itself against the catalogue.
struct KnownChecks {
  std::set<std::string> names;
  bool listed = false; // the signature lists its checks

  explicit KnownChecks(const json& signature) {
    if (!signature.is_object() || !signature.contains("checks")) return;
    const json& list = signature.at("checks");
    if (!list.is_array()) throw std::out_of_range("the signature's 'checks' is not a list");
    for (const json& n : list) {
      if (!n.is_string()) throw std::out_of_range("the signature names a check that is not a string");
      names.insert(n.get<std::string>());
    }
    listed = true;
  }

  void name(const std::string& check) const {
    if (listed && names.count(check) == 0)
      throw std::out_of_range(fmt::format("the check '{}' is not one of the screening's", printable(check)));
  }

  // "<check>[ under <conditions>][ on its threads together | on CPU <n> alone[, retesting its failure together]]",
  // as the screening writes its label of the core under test.
  void label(const std::string& text) const {
    const auto refuse = [&] {
      return std::out_of_range(fmt::format("'{}' is not a check under test", printable(text)));
    };
    std::string_view rest = text;
    auto take = [&](std::string_view word) {
      if (rest.substr(0, word.size()) != word) return false;
      rest.remove_prefix(word.size());
      return true;
    };
    auto span = [&](auto in_set) {
      size_t n = 0;
      while (n < rest.size() && in_set(rest[n])) ++n;
      const std::string_view got = rest.substr(0, n);
      rest.remove_prefix(n);
      return got;
    };
    const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    const std::string_view check = span([&](char c) { return lower_or_digit(c) || c == '_' || c == '.' || c == '-'; });
    if (check.empty() || !lower_or_digit(check[0])) throw refuse();
    if (take(" under ")) {
      const std::string conditions(span([](char c) { return c >= 'a' && c <= 'z'; }));
      std::string why;
      if (conditions.empty() || conditions == "all" || !parse_conditions(conditions, why)) throw refuse();
    }
    if (take(" on CPU ")) {
      const std::string_view cpu = span([](char c) { return c >= '0' && c <= '9'; });
      if (cpu.empty() || cpu.size() > 7 || !take(" alone")) throw refuse();
      (void)take(", retesting its failure together");
    } else {
      (void)take(" on its threads together");
    }
    if (!rest.empty()) throw refuse();
    if (check != "retest") name(std::string(check));
  }
};

// One verdict per CPU: a CPU judged twice (a core listed twice, or a core
// that shares a CPU with another) or judged and under test at once is
// forged or corrupt, and would count its verdicts twice. Where the
// signature lists the screening's CPUs, every core's CPUs are among them.
void check_cores(const ScreenState& s) {
  std::set<unsigned> seen, covered;
  bool listed = false;
  if (s.signature.is_object() && s.signature.contains("cpus") && s.signature.at("cpus").is_array()) {
    listed = true;
    for (const json& v : s.signature.at("cpus"))
      if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() < int64_t(kMaxCpu))
        covered.insert(unsigned(v.get<int64_t>()));
  }
  auto place = [&](const PhysicalCore& core) {
    for (unsigned cpu : core.cpus) {
      if (!seen.insert(cpu).second)
        throw std::out_of_range(fmt::format("CPU {} is in more than one core judged or under test", cpu));
      if (listed && covered.count(cpu) == 0)
        throw std::out_of_range(fmt::format("a core on CPU {}, which the screening does not cover", cpu));
    }
  };
  for (const CoreResult& r : s.cores) place(r.core);
  if (s.under_test) place(s.under_test->core);
  // The interrupted core waits for its retest: not judged, and under test
  // only in that retest.
  if (s.interrupted && !(s.under_test && s.under_test->core.cpus == s.interrupted->core.cpus))
    place(s.interrupted->core);
}

json under_test_json(const ScreenState::UnderTest& u) {
  return {{"core", core_json(u.core)}, {"check", u.check}, {"since", u.since}};
}

ScreenState::UnderTest under_test_from(const json& u, const KnownChecks& known) {
  ScreenState::UnderTest t;
  core_from(u.at("core"), t.core);
  t.check = text_at(u, "check");
  known.label(t.check);
  t.since = text_at(u, "since");
  return t;
}

// A boot id as the kernel writes it: a UUID in lower-case hex (8-4-4-4-12).
bool is_boot_id(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<CoreVerdict> verdict_of(const std::string& name) {
  for (CoreVerdict v : {CoreVerdict::Passed, CoreVerdict::WrongAnswer, CoreVerdict::Suspect})
    if (name == verdict_name(v)) return v;
  return std::nullopt;
}

} // namespace

json smt_json(Smt s) { return s == Smt::Each ? json(smt_name(s)) : json(threads_of(s)); }

std::optional<Smt> smt_from_json(const json& j) {
  if (j.is_string()) return j == smt_name(Smt::Each) ? std::optional(Smt::Each) : std::nullopt;
  if (j == 1) return Smt::One;
  if (j == 2) return Smt::Two;
  return std::nullopt;
}

json to_json(const ScreenState& s) {
  json cores = json::array();
  for (const CoreResult& r : s.cores) {
    json failures = json::array();
    for (const Failure& f : r.failures) failures.push_back(failure_json(f));
    json conditions = json::array();
    for (const ConditionTally& t : r.conditions)
      conditions.push_back({{"condition", t.condition}, {"passes", t.passes}, {"wrong", t.wrong}, {"steps", t.steps}});
    json alone_retests = json::array();
    for (const AloneRetest& a : r.alone_retests)
      alone_retests.push_back(
          {{"check", a.check}, {"condition", a.condition}, {"cpu", a.cpu}, {"passes", a.passes}, {"wrong", a.wrong}});
    cores.push_back({{"core", core_json(r.core)},
                     {"conditions", conditions},
                     {"wall_seconds", r.wall_seconds},
                     {"judged_seconds", r.judged_seconds},
                     {"telemetry", r.telemetry ? telemetry::window_json(*r.telemetry) : json()},
                     {"verdict", verdict_name(r.verdict)},
                     {"passes", r.passes},
                     {"wrong", r.wrong},
                     {"retests", r.retests},
                     {"reproduced", r.reproduced},
                     {"suspect_check", r.suspect_check},
                     {"suspect_since", r.suspect_since},
                     {"suspect_cause", r.suspect_cause},
                     {"interrupted",
                      r.interrupted ? json{{"check", r.interrupted->check}, {"since", r.interrupted->since}} : json()},
                     {"failures", failures},
                     {"alone_retests", alone_retests}});
  }
  json out = {{"schema", "kxstress-screen-state"},
              {"version", 1},
              {"signature", s.signature},
              {"cores", cores},
              {"under_test", s.under_test ? under_test_json(*s.under_test) : json()},
              {"interrupted", s.interrupted ? under_test_json(*s.interrupted) : json()},
              {"finished", s.finished}};
  if (!s.boot_id.empty()) out["boot_id"] = s.boot_id;
  return out;
}

std::string from_json(const json& j, ScreenState& s) {
  try {
    if (j.at("schema") != "kxstress-screen-state" || j.at("version") != 1) return "not a version 1 screening state";
    s = {};
    s.signature = j.at("signature");
    const KnownChecks known(s.signature);
    if (!j.at("cores").is_array()) return "'cores' is not a list";
    for (const json& c : j.at("cores")) {
      CoreResult r;
      core_from(c.at("core"), r.core);
      const auto v = verdict_of(c.at("verdict").get<std::string>());
      if (!v) return fmt::format("unknown verdict {}", c.at("verdict").dump());
      r.verdict = *v;
      r.passes = count_at(c, "passes");
      r.wrong = count_at(c, "wrong", r.passes);
      r.retests = small_count_at(c, "retests");
      r.reproduced = unsigned(count_at(c, "reproduced", r.retests));
      r.suspect_check = text_at(c, "suspect_check");
      if (!r.suspect_check.empty()) known.label(r.suspect_check);
      r.suspect_since = text_at(c, "suspect_since");
      if (c.contains("suspect_cause")) { // absent before the boot id
        r.suspect_cause = text_at(c, "suspect_cause");
        if (r.suspect_cause != "" && r.suspect_cause != kSuspectAfterReboot && r.suspect_cause != kSuspectDiedTwice)
          return "unknown 'suspect_cause'";
        if (!r.suspect_cause.empty() && r.verdict != CoreVerdict::Suspect) return "a cause for a core not suspect";
      }
      if (c.contains("interrupted") && !c.at("interrupted").is_null()) {
        const json& i = c.at("interrupted");
        r.interrupted = Interruption{text_at(i, "check"), text_at(i, "since")};
        known.label(r.interrupted->check);
      }
      if (!c.at("failures").is_array()) return "'failures' is not a list";
      for (const json& f : c.at("failures")) {
        r.failures.push_back(failure_from(f));
        known.name(r.failures.back().check);
      }
      if (c.contains("conditions")) { // absent in states written before conditions and judged time
        if (!c.at("conditions").is_array()) return "'conditions' is not a list";
        for (const json& t : c.at("conditions")) {
          ConditionTally k{text_at(t, "condition"), count_at(t, "passes"), count_at(t, "wrong"), count_at(t, "steps")};
          std::string why;
          if (!parse_conditions(k.condition, why) || k.condition == "all") return "unknown condition";
          r.conditions.push_back(std::move(k));
        }
        auto seconds = [](const json& time) {
          if (!time.is_number() || !(time.get<double>() >= 0) || !(time.get<double>() < 1e12))
            throw std::out_of_range("a time in seconds is not one");
          return time.get<double>();
        };
        r.wall_seconds = seconds(c.at("wall_seconds"));
        if (!c.at("judged_seconds").is_array() || c.at("judged_seconds").size() != r.core.cpus.size())
          return "'judged_seconds' is not one time per CPU";
        for (const json& time : c.at("judged_seconds")) r.judged_seconds.push_back(seconds(time));
      }
      if (c.contains("alone_retests")) { // absent in states written before the retests alone
        if (!c.at("alone_retests").is_array()) return "'alone_retests' is not a list";
        for (const json& a : c.at("alone_retests")) {
          AloneRetest k{text_at(a, "check"), text_at(a, "condition"), cpu_of(a.at("cpu")), count_at(a, "passes"), 0};
          k.wrong = count_at(a, "wrong", k.passes);
          known.name(k.check);
          std::string why;
          if (!parse_conditions(k.condition, why) || k.condition == "all") return "unknown condition";
          if (std::find(r.core.cpus.begin(), r.core.cpus.end(), k.cpu) == r.core.cpus.end())
            return "an alone retest of a CPU not of its core";
          r.alone_retests.push_back(std::move(k));
        }
      }
      // Absent in states written before each core kept its telemetry; null without telemetry.
      if (c.contains("telemetry") && !c.at("telemetry").is_null()) {
        r.telemetry = telemetry::window_from_json(c.at("telemetry"));
        if (!r.telemetry) return "a core's 'telemetry' is not of its form";
      }
      // A verdict must agree with its counts: "passed" with wrong answers is
      // forged or corrupt. A failure may name a CPU outside the core (a
      // coherence partner its retests named): that one is not the core's.
      const bool own = std::any_of(r.failures.begin(), r.failures.end(), [&](const Failure& f) {
        return std::find(r.core.cpus.begin(), r.core.cpus.end(), f.cpu) != r.core.cpus.end();
      });
      if ((r.verdict == CoreVerdict::Passed) != (r.wrong == 0 && !own) && r.verdict != CoreVerdict::Suspect)
        return fmt::format("a core's verdict '{}' does not match its {} wrong answers", verdict_name(r.verdict),
                           r.wrong);
      s.cores.push_back(std::move(r));
    }
    if (const json& u = j.at("under_test"); !u.is_null()) s.under_test = under_test_from(u, known);
    // Both absent in states written before the boot id: a resume then judges
    // the core under test suspect, as those screenings did.
    if (j.contains("interrupted") && !j.at("interrupted").is_null())
      s.interrupted = under_test_from(j.at("interrupted"), known);
    if (j.contains("boot_id")) {
      s.boot_id = text_at(j, "boot_id");
      if (!is_boot_id(s.boot_id)) return "'boot_id' is not a boot id";
    }
    s.finished = j.at("finished").get<bool>();
    check_cores(s);
  } catch (const json::exception& e) {
    return e.what();
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return "";
}

std::string current_boot_id() {
#ifdef _WIN32
  // None read there (a path under /proc would name a file on the current
  // drive that anyone could plant): a core under test is SUSPECT on resume.
  return "";
#else
  const InputFile in = read_input_file("/proc/sys/kernel/random/boot_id", 64);
  if (!in.error.empty()) return "";
  std::string id = in.text;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return is_boot_id(id) ? id : "";
#endif
}

std::optional<ScreenState> load_state(const std::string& path, std::string& error) {
  const InputFile in = read_input_file(path, kMaxStateBytes);
  if (in.missing) return std::nullopt;
  if (!in.error.empty()) {
    error = fmt::format("cannot read the state file '{}': {}", path, in.error);
    return std::nullopt;
  }
  // Another user could have written every core "passed": a verdict nobody ran.
  if (in.others_may_write) {
    error = fmt::format("the state file '{}' is owned or writable by another user: not trusted", path);
    return std::nullopt;
  }
  std::string why;
  json j;
  if (json_nesting(in.text) > kMaxStateNesting) {
    why = fmt::format("nested more than {} deep", kMaxStateNesting);
  } else {
    // nlohmann keeps the last of two equal keys: a state that says a thing
    // twice is refused rather than read one way here and another elsewhere.
    std::vector<std::set<std::string>> keys;
    std::string twice;
    const json::parser_callback_t each = [&](int, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::object_start)
        keys.emplace_back();
      else if (event == json::parse_event_t::object_end && !keys.empty())
        keys.pop_back();
      else if (event == json::parse_event_t::key && !keys.empty() &&
               !keys.back().insert(parsed.get<std::string>()).second && twice.empty())
        twice = parsed.get<std::string>();
      return true;
    };
    j = json::parse(in.text, each, false);
    why = j.is_discarded() ? "not JSON"
          : !twice.empty() ? fmt::format("the key '{}' is given twice in one object", printable(twice))
                           : "";
  }
  ScreenState s;
  if (why.empty()) why = from_json(j, s);
  if (!why.empty()) {
    error = fmt::format("the state file '{}' is not a screening state ({})", path, why);
    return std::nullopt;
  }
  return s;
}

std::string save_state(const std::string& path, const ScreenState& s) {
  return write_file_atomically(path, to_json(s).dump(1, ' ', false, json::error_handler_t::replace) + "\n");
}

} // namespace kxstress
