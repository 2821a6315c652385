/*
 * Ties the telemetry sources to one sampler for the length of a command, and turns the outcome
 * into terminal text and JSON. The sampler exists only from start on, so the methods that use it
 * have an answer for its absence. It borrows the Telemetry member by reference, and that member is
 * declared first so that it is destroyed last.
 */
#include "telemetry/session.h"

#include <fmt/format.h>

#include "telemetry/format.h"

namespace kxstress::telemetry {
namespace {

std::vector<unsigned> indices(const Machine& m) {
  std::vector<unsigned> v;
  for (const Cpu& c : m.cpus) v.push_back(c.index);
  return v;
}

constexpr double kIntervalSeconds = 1.0;

} // namespace

Session::Session(const Machine& m) : t_(Root::from_environment(), indices(m)) {}

Session::~Session() { stop(); }

void Session::start(const Machine& m, const std::vector<unsigned>& under_test, std::optional<double> max_temp_c) {
  // A second start destroys the earlier sampler here, which joins its thread before the new one
  // takes its baseline.
  sampler_ = std::make_unique<Sampler>(t_, kIntervalSeconds, max_temp_c);
  sampler_->start(m, under_test);
}

void Session::stop() {
  if (sampler_) sampler_->stop();
}

// Call it after start: without a sampler the line says unpinned, and no start error is known yet.
// The headline goes to `out`, the warnings to stderr.
void Session::announce(std::FILE* out, std::optional<double> max_temp_c) const {
  unsigned n = 0;
  for (const SourceStatus& s : t_.sources()) n += s.available;
  const auto cpu = sampler_ ? sampler_->chosen_cpu() : std::nullopt;
  fmt::print(out, "telemetry: {} of {} sources{}, {}\n", n, t_.sources().size(), n ? "" : " (see kxstress info)",
             cpu ? fmt::format("sampled from CPU {}", *cpu) : std::string("sampler unpinned (no free CPU)"));
  if (!start_error().empty())
    fmt::print(stderr,
               "kxstress: warning: the telemetry sampler cannot start ({}): only the start and the end of the "
               "run are compared\n",
               start_error());
  for (const std::string& w : t_.warnings()) fmt::print(stderr, "kxstress: warning: {}\n", w);
  if (max_temp_c && !t_.has("temperatures"))
    fmt::print(stderr,
               "kxstress: warning: --max-temp {:g}: no temperature sensor is readable, the limit cannot be "
               "enforced\n",
               *max_temp_c);
}

std::string Session::status_suffix() const {
  if (!sampler_) return {};
  // The separator is added only in front of text, so the caller can append the result as it is.
  const std::string s = status_fragment(sampler_->live());
  return s.empty() ? s : ", " + s;
}

Live Session::live() const { return sampler_ ? sampler_->live() : Live{}; }

void Session::print_summary(std::FILE* out, bool verbose) const {
  // Qualified, because the member of the same name hides the free function.
  telemetry::print_summary(out, t_, sampler_ ? sampler_->limit_hit() : std::nullopt, verbose);
}

void Session::print_sources(std::FILE* out) const { telemetry::print_sources(out, t_.sources()); }

nlohmann::json report_telemetry(const Session* s) {
  // Single values are null, not 0, so that a run without telemetry is not taken for one sampled
  // from CPU 0.
  if (s == nullptr)
    return {{"sources", nlohmann::json::array()},
            {"sample_cpus", nlohmann::json::array()},
            {"samples", nlohmann::json::array()},
            {"samples_taken", 0},
            {"clock_source", nullptr},
            {"warnings", nlohmann::json::array()},
            {"cpus", nlohmann::json::array()},
            {"package_power", nlohmann::json::array()},
            {"interval_ms", nullptr},
            {"sampler_cpu", nullptr},
            {"sampler_cpu_seconds", nullptr},
            {"temperature_limit", nullptr}};
  return telemetry_json(s->telemetry(), s->sampler());
}

nlohmann::json report_hardware_errors(const Session* s) {
  return s == nullptr ? nlohmann::json::array() : hardware_errors_json(s->telemetry().hardware_errors());
}

} // namespace kxstress::telemetry
