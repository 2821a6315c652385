/*
 * Turns a worker's Handover into JSON text and back. Both directions must agree on key names and
 * shapes, since parse_handover looks up the keys that handover_text writes. Reading is strict
 * about structure (conditions, problems and report must be there with a fitting type) and lenient
 * about single flags and strings, which fall back to false or empty text.
 */
#include "supervise/handover.h"

#include <nlohmann/json.hpp>

namespace kxstress::supervise {
namespace {

using nlohmann::json;

json conditions_json(const Conditions& c) {
  return {{"usage", c.usage},
          {"failed", c.failed},
          {"hardware_errors", c.hardware_errors},
          {"temperature_limit", c.temperature_limit},
          {"resource", c.resource},
          {"interrupted", c.interrupted}};
}

// A missing key or a value that is not a boolean reads as false, so get is not reached on a type
// that would make it throw.
bool flag(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string text(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::string handover_text(const Handover& h) {
  json problems = json::array();
  for (const auto& [code, message] : h.outcome.problems) problems.push_back({code, message});
  const json j{{"command", h.outcome.command}, {"conditions", conditions_json(h.outcome.conditions)},
               {"problems", problems},         {"report", h.outcome.report},
               {"stamped", h.outcome.stamped}, {"verdict_from_report", h.outcome.verdict_from_report},
               {"summary", h.summary},         {"summary_resource", h.summary_resource}};
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw and lose the
  // whole summary.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Handover> parse_handover(const std::string& s) {
  // With exceptions off, a syntax error gives a discarded value, which the object test below turns
  // away too.
  const json j = json::parse(s, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto c = j.find("conditions"), p = j.find("problems"), r = j.find("report");
  if (c == j.end() || !c->is_object() || p == j.end() || !p->is_array() || r == j.end() ||
      !(r->is_object() || r->is_null()))
    return std::nullopt;
  Handover h;
  h.outcome.command = text(j, "command"); // "" for a command that failed before it had anything to report
  Conditions& k = h.outcome.conditions;
  k.usage = flag(*c, "usage"), k.failed = flag(*c, "failed"), k.hardware_errors = flag(*c, "hardware_errors");
  k.temperature_limit = flag(*c, "temperature_limit"), k.resource = flag(*c, "resource");
  k.interrupted = flag(*c, "interrupted");
  for (const json& e : *p) {
    // One malformed pair rejects the whole document: [2, "text"] fits, ["2", "text"] does not.
    if (!e.is_array() || e.size() != 2 || !e[0].is_number_integer() || !e[1].is_string()) return std::nullopt;
    h.outcome.problems.emplace_back(e[0].get<int>(), e[1].get<std::string>());
  }
  h.outcome.report = *r;
  h.outcome.stamped = flag(j, "stamped");
  h.outcome.verdict_from_report = flag(j, "verdict_from_report");
  h.summary = text(j, "summary");
  h.summary_resource = text(j, "summary_resource");
  return h;
}

} // namespace kxstress::supervise
