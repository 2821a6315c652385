/*
 * Turns a parsed report of either supported version into a ReportView, so that callers need not
 * know how the versions differ. read_report wraps read_fields, which checks the schema and version
 * first and then fills the view section by section. Small readers do the type checks: a field that
 * is absent or of the wrong kind becomes a default, while an integer out of its range throws
 * OutOfRange and refuses the report. Order matters inside read_fields: the CPU topology comes
 * before the entries whose package and core it completes, and the checked workloads come before
 * the threads that may borrow them.
 */
#include "report/report_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <map>
#include <stdexcept>

#include "base/utc_time.h"
#include "report/exit_status.h"
#include "telemetry/reading.h"

namespace kxstress::fleet {
namespace {

using nlohmann::json;

// Gives null for a missing name and for a parent that is not an object, so lookups can be chained
// through sections that may be absent. The result refers into j or to the static null; it must not
// outlive j, so don't pass a temporary.
const json& field(const json& j, const char* name) {
  static const json null;
  if (!j.is_object()) return null;
  const auto it = j.find(name);
  return it == j.end() ? null : *it;
}

// Text of a field that one writer may give as a number and another as a
// string (family, model, microcode); "" when absent or null.
std::string text(const json& j) {
  // The order of the number tests matters: is_number_integer is also true for unsigned values, and
  // is_number for both. Unsigned goes first so that values above the int64_t maximum keep their
  // digits. A family given as 25 or as "25" comes out the same.
  if (j.is_string()) return j.get<std::string>();
  if (j.is_number_unsigned()) return std::to_string(j.get<uint64_t>());
  if (j.is_number_integer()) return std::to_string(j.get<int64_t>());
  if (j.is_number()) return fmt::format("{}", j.get<double>());
  if (j.is_boolean()) return j.get<bool>() ? "true" : "false";
  return "";
}

// A number out of range is a forged or corrupt report, refused whole: read
// as an int it would wrap (4294967296 would read as exit code 0).
struct OutOfRange : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int64_t ranged(const json& j, int64_t low, int64_t high) {
  // Unsigned values are compared as uint64_t before any conversion. Converted first,
  // 18446744073709551615 would turn into -1 and pass the default low of -1 as if it meant "none".
  // The low bound is tested only on the signed path.
  if (j.is_number_unsigned() ? j.get<uint64_t>() > uint64_t(high) : j.get<int64_t>() < low || j.get<int64_t>() > high)
    throw OutOfRange(fmt::format("{} is out of range ({} to {})", j.dump(), low, high));
  return j.get<int64_t>();
}

// Anything but an integer, including null, text and a fraction, gives `missing`; an integer
// outside low to high throws instead of falling back. The narrowing to int is sound because high
// never exceeds INT_MAX.
int integer(const json& j, int missing, int low = -1, int high = INT_MAX) {
  return j.is_number_integer() ? int(ranged(j, low, high)) : missing;
}

// The JSON parser stores non-negative integers as unsigned, so a parsed integer that reaches the
// second test is negative and is refused. A value that is not an integer counts as 0.
uint64_t count(const json& j) {
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  if (j.is_number_integer()) throw OutOfRange(fmt::format("a count of {}", j.dump()));
  return 0;
}

// Keeps "not reported" apart from a reported zero, which count alone would merge.
std::optional<uint64_t> optional_count(const json& j) {
  if (!j.is_number()) return std::nullopt;
  return count(j);
}

// The CPU an entry names, with package and core from the entry or, where a
// version-1 entry lacks them, from the machine's topology.
Place place_of(const json& entry, const std::map<int, Place>& topology) {
  // The entry's own package and core win, even an explicit -1; the topology fills in only what the
  // entry lacks. With neither, they stay -1.
  Place p;
  p.cpu = integer(field(entry, "cpu"), -1);
  const auto it = topology.find(p.cpu);
  p.package = integer(field(entry, "package"), it == topology.end() ? -1 : it->second.package);
  p.core = integer(field(entry, "core"), it == topology.end() ? -1 : it->second.core);
  return p;
}

std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  if (j.is_object())
    for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

} // namespace

namespace {

std::optional<ReportView> read_fields(const json& j, std::string& error) {
  // A missing schema reads as null, which differs from the expected text, so it fails the same
  // test as a wrong one.
  if (!j.is_object() || field(j, "schema") != "kxstress-report") {
    error = "not a kxstress report (no \"schema\": \"kxstress-report\")";
    return std::nullopt;
  }
  const json& version = field(j, "version");
  if (!version.is_number_integer()) {
    error = "the report has no version number";
    return std::nullopt;
  }
  ReportView r;
  // Compared at full width before the cast to int below: 4294967298 would otherwise narrow to 2
  // and be taken for a known version.
  if (version.is_number_unsigned() ? version.get<uint64_t>() > uint64_t(kNewestReport)
                                   : version.get<int64_t>() < kOldestReport) {
    error = fmt::format("report version {} is not one this kxstress reads (versions {} to {})", version.dump(),
                        kOldestReport, kNewestReport);
    return std::nullopt;
  }
  r.version = int(version.get<int64_t>());
  // Version 0 gets this far, since it is unsigned and not above the newest; the lower bound here
  // refuses it.
  if (r.version < kOldestReport || r.version > kNewestReport) {
    error = fmt::format("report version {} is not one this kxstress reads (versions {} to {}); read it with a newer "
                        "kxstress",
                        r.version, kOldestReport, kNewestReport);
    return std::nullopt;
  }
  r.command = text(field(j, "command"));
  // Only run can skip the checks; an old report's run did unless asked.
  r.checked = r.command != "run" || field(field(j, "settings"), "verify") != false;
  const json& host = field(j, "host");
  r.hostname = text(field(host, "hostname"));
  r.kernel = text(field(host, "kernel"));
  r.os = text(field(host, "os"));
  const json& machine = field(j, "machine");
  r.processor = text(field(machine, "processor"));
  const json& cpu = field(machine, "cpu");
  r.vendor = text(field(cpu, "vendor"));
  r.family = text(field(cpu, "family"));
  r.model = text(field(cpu, "model"));
  r.stepping = text(field(cpu, "stepping"));
  r.microcode = text(field(cpu, "microcode"));

  // Stays empty when the report lists no CPUs, and place_of then has nothing to fall back on. Its
  // own entries are read with an empty map, so they hold only what they state.
  std::map<int, Place> topology;
  if (field(machine, "cpus").is_array())
    for (const json& c : field(machine, "cpus")) {
      const Place p = place_of(c, {});
      topology[p.cpu] = p;
    }

  if (field(j, "started_at").is_string()) r.started_at = parse_utc(field(j, "started_at").get<std::string>());
  if (field(j, "ended_at").is_string()) r.ended_at = parse_utc(field(j, "ended_at").get<std::string>());
  // The reported duration is preferred. The difference of the two times stands in for it, held at
  // zero or above: a start of 100 and an end of 95 give 0, not -5. With neither, it stays 0.
  if (field(j, "elapsed_seconds").is_number())
    r.duration_seconds = field(j, "elapsed_seconds").get<double>();
  else if (r.started_at && r.ended_at)
    r.duration_seconds = std::max(0.0, *r.ended_at - *r.started_at);

  // An absent code reads as 1, and the verdict below is worded from that code when the report
  // carries no text of its own.
  r.exit_code = integer(field(j, "exit_code"), 1, kPassed, kTemperatureLimit);
  r.interrupted = field(j, "interrupted") == true;
  r.sysfs_root = text(field(j, "sysfs_root"));
  r.verdict = field(j, "verdict").is_string() ? field(j, "verdict").get<std::string>() : verdict_text(r.exit_code);

  // The checked workloads: the pinned references (version 2), else the
  // known answers the run agreed on (version 1).
  r.checked_workloads = keys(field(j, "references"));
  // Joins both lists, keeping a name found in both once. The list must be complete here, because
  // threads without their own counts take their workloads from it.
  for (const std::string& k : keys(field(j, "known_answers")))
    if (std::find(r.checked_workloads.begin(), r.checked_workloads.end(), k) == r.checked_workloads.end())
      r.checked_workloads.push_back(k);

  if (field(j, "threads").is_array())
    for (const json& t : field(j, "threads")) {
      ThreadView v;
      v.place = place_of(t, topology);
      v.status = text(field(t, "status"));
      v.pin_error = text(field(t, "pin_error"));
      // With 7 checks passed and 1 failed this is 8; if the thread has no "checks" object, each
      // checked workload is then credited with 8. At zero rounds the map stays empty.
      v.check_rounds = count(field(t, "checks_passed")) + count(field(t, "checks_failed"));
      // Checks per workload as the report counts them; a report written
      // before they were counted ran each checked workload once per round.
      if (field(t, "checks").is_object())
        for (const auto& [name, n] : field(t, "checks").items()) v.checks[name] = count(n);
      else if (v.check_rounds)
        for (const std::string& w : r.checked_workloads) v.checks[w] = v.check_rounds;
      r.threads.push_back(std::move(v));
    }
  r.cpus = unsigned(r.threads.size());

  if (field(j, "failures").is_array())
    for (const json& f : field(j, "failures")) {
      FailureView v;
      v.place = place_of(f, topology);
      v.workload = text(field(f, "workload"));
      v.finding = text(field(f, "finding")); // absent before crashes and hangs were findings
      v.signal = text(field(f, "signal"));
      v.fault_address = text(field(f, "fault_address"));
      if (field(f, "hang_seconds").is_number()) v.hang_seconds = field(f, "hang_seconds").get<double>();
      // The low bound of 0 refuses a negative count here, where the default would let -1 through.
      v.retests = integer(field(f, "retests"), 0, 0);
      v.reproduced = integer(field(f, "reproduced"), 0, 0);
      if (const json& pair = field(f, "pair"); pair.is_object()) { // absent before groups were split
        v.split = text(field(pair, "split"));
        if (field(pair, "cpus").is_array())
          for (const json& id : field(pair, "cpus"))
            if (id.is_number_integer()) v.pair.push_back(int(ranged(id, 0, INT_MAX)));
      }
      r.failures.push_back(std::move(v));
    }

  if (field(j, "hardware_errors").is_array())
    for (const json& e : field(j, "hardware_errors")) {
      HardwareErrorView v;
      v.kind = text(field(e, "kind"));
      v.place = place_of(e, topology);
      v.controller = text(field(e, "controller"));
      v.dimm = text(field(e, "dimm"));
      v.count = count(field(e, "count"));
      r.hardware_errors.push_back(std::move(v));
    }

  if (field(j, "cores").is_array())
    for (const json& c : field(j, "cores")) {
      CoreView v;
      v.place.package = integer(field(c, "package"), -1);
      v.place.core = integer(field(c, "core"), -1);
      if (field(c, "cpus").is_array())
        for (const json& id : field(c, "cpus"))
          if (id.is_number_integer()) v.cpus.push_back(int(ranged(id, 0, INT_MAX)));
      // The core's place takes its first listed CPU; with no list, cpu stays -1.
      if (!v.cpus.empty()) v.place.cpu = v.cpus.front();
      v.verdict = text(field(c, "verdict"));
      v.suspect_check = text(field(c, "suspect_check"));
      v.suspect_cause = text(field(c, "suspect_cause"));
      v.interrupted = text(field(field(c, "interrupted"), "check"));
      r.cores.push_back(std::move(v));
    }

  const json& telemetry = field(j, "telemetry");
  // When the section is absent, field keeps returning null for its parts, so the loops below find
  // no arrays and add nothing.
  r.telemetry = telemetry.is_object();
  if (field(telemetry, "sources").is_array())
    for (const json& src : field(telemetry, "sources"))
      if (field(src, "name").is_string())
        r.sources[telemetry::source_name(text(field(src, "name")))] = field(src, "available") == true;
  if (field(telemetry, "cpus").is_array())
    for (const json& c : field(telemetry, "cpus")) {
      TelemetryCpuView v;
      v.place = place_of(c, topology);
      if (field(c, "max_temp_c").is_number()) v.max_temp_c = field(c, "max_temp_c").get<double>();
      v.throttle_events = optional_count(field(c, "throttle_events"));
      v.mce = optional_count(field(c, "mce"));
      v.dfr = optional_count(field(c, "dfr"));
      r.telemetry_cpus.push_back(std::move(v));
    }
  {
    // Temperatures and power come in separate arrays and meet here under the package number, so
    // package 0 in both yields one view. Entries without a number gather under -1 and are dropped
    // when the map is copied out, in ascending order.
    std::map<int, PackageView> packages;
    const auto number = [](const json& o, const char* name) {
      return field(o, name).is_number() ? std::optional<double>(field(o, name).get<double>()) : std::nullopt;
    };
    if (field(telemetry, "package_temperatures").is_array())
      for (const json& p : field(telemetry, "package_temperatures")) {
        PackageView& v = packages[integer(field(p, "package"), -1)];
        v.max_temp_c = number(p, "max_temp_c");
      }
    if (field(telemetry, "package_power").is_array())
      for (const json& p : field(telemetry, "package_power")) {
        PackageView& v = packages[integer(field(p, "package"), -1)];
        v.mean_watts = number(p, "mean_watts");
        v.max_watts = number(p, "max_watts");
        v.dram_mean_watts = number(p, "dram_mean_watts");
        v.dram_max_watts = number(p, "dram_max_watts");
      }
    for (auto& [id, v] : packages)
      if (id >= 0) {
        v.package = id;
        r.packages.push_back(v);
      }
  }
  if (field(telemetry, "memory_errors").is_array())
    for (const json& m : field(telemetry, "memory_errors"))
      r.memory.push_back(MemoryView{text(field(m, "controller")), text(field(m, "dimm")), text(field(m, "label")),
                                    count(field(m, "ce")), count(field(m, "ue"))});
  const json& limit = field(telemetry, "temperature_limit");
  if (limit.is_object()) {
    TemperatureLimitView v;
    v.place = place_of(limit, topology);
    // Reads the package from the entry alone: a topology entry that had no CPU number is stored
    // under -1 and could otherwise have supplied its package.
    if (v.place.cpu < 0) v.place.package = integer(field(limit, "package"), -1);
    const auto number = [&](const char* name) {
      return field(limit, name).is_number() ? field(limit, name).get<double>() : 0.0;
    };
    v.limit_c = number("limit_c");
    v.celsius = number("celsius");
    v.seconds = number("seconds");
    v.sensor = text(field(limit, "sensor"));
    // The core's CPUs as the report names them; an older report's from the machine's topology.
    if (field(limit, "cpus").is_array()) {
      for (const json& c : field(limit, "cpus"))
        if (c.is_number_integer()) v.cpus.push_back(c.get<int>());
    } else if (v.place.cpu >= 0) {
      // Collects the CPUs that share the core: if CPUs 3 and 19 are both package 0, core 3, a
      // limit hit on 3 lists 3 and 19. The test for core >= 0 keeps CPUs of unknown core from
      // matching each other through -1.
      for (const auto& [n, p] : topology)
        if (n == v.place.cpu || (p.core >= 0 && p.package == v.place.package && p.core == v.place.core))
          v.cpus.push_back(n);
      // A CPU the topology doesn't know still lists itself.
      if (v.cpus.empty()) v.cpus.push_back(v.place.cpu);
    }
    r.temperature_limit = v;
  }
  return r;
}

} // namespace

// OutOfRange is turned into `error` and the half-filled view is dropped, so a caller gets a full
// view or none. Other exceptions pass through.
std::optional<ReportView> read_report(const json& j, std::string& error) {
  try {
    return read_fields(j, error);
  } catch (const OutOfRange& e) {
    error = fmt::format("a number out of range: {}", e.what());
    return std::nullopt;
  }
}

} // namespace kxstress::fleet
