// kxstress merge: many hosts' reports judged together. One row per host
// (grouped by host name), its bad CPUs with the workload and how often the
// wrong answer came back, its hardware errors, and whether it has stopped
// reporting.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "report/report_view.h"

namespace kxstress::fleet {

struct ReportInput {
  std::string source;                     // the file it came from
  std::optional<nlohmann::json> document; // nullopt: the file could not be read as JSON
  std::string read_error;                 // why not
};

struct BadCpu {
  Place place;
  std::string kind;                     // "wrong answer", "crash", "hang", "suspect" (a screened core that
                                        // never came back from a check) or "suspect pair" (a CPU of a
                                        // coherence pair whose retests could not split it)
  std::string workload;                 // suspect: the check it never came back from
  std::string cause;                    // suspect: "reboot", "interrupted twice", "" unknown
  unsigned wrong = 0;                   // findings over all the host's reports (suspect: times found suspect)
  uint64_t retests = 0, reproduced = 0; // retests after them, and how many went wrong again (sums of ints)
  unsigned reports_failed = 0;          // reports in which this CPU, kind and workload went wrong
  unsigned reports_checked = 0;         // reports that covered this CPU
};

// A screened core the process was killed under from outside (the same
// boot: SIGKILL, the OOM killer), retested first on resume and judged by
// that retest: not a bad CPU by itself, so listed apart from them.
struct InterruptedCore {
  Place place;
  std::vector<int> cpus;
  std::string check;   // what ran when the process was killed
  std::string verdict; // its retest's: "passed", "wrong answer"
  unsigned times = 0;  // reports that say so
};

struct HostHardwareError {
  std::string kind;
  Place place;
  std::string controller, dimm;
  uint64_t count = 0;
};

struct HostSummary {
  std::string host; // host name; "file NAME" for a version-1 report, which has none
  unsigned reports = 0;
  // From the host's latest report:
  std::string processor, cpu_id, microcode; // cpu_id: "family F model M stepping S"
  std::optional<double> last_seen;          // when it ended (or started)
  std::string last_command, last_verdict;
  std::vector<BadCpu> bad_cpus;
  std::vector<HostHardwareError> hardware_errors;
  std::vector<InterruptedCore> interrupted_cores;
  // A host is judged by the worst of each report's exit code, verdict and
  // findings. What shows a bad core or machine holds for every report
  // since; how a run ended is the latest report's.
  bool failed = false;   // a report failed: a wrong answer, crash, hang or suspect core, exit 1 or "FAILED"
  bool hardware = false; // a report had hardware errors: listed, exit 5 or "HARDWARE ERRORS"
  // The latest report, when it did not judge the host in full: "USAGE ERROR",
  // "TEMPERATURE LIMIT", "RESOURCE PROBLEM", "INTERRUPTED", "NOT CHECKED"
  // (no check ran: no threads, --no-verify, info) or "NOT FINISHED" (no end
  // time). "" when it did.
  std::string incomplete;
  unsigned blinded = 0; // reports that read a recorded tree (KXSTRESS_SYSFS_ROOT), blind to this host's hardware
  bool stale = false;   // no report since --since
  const char* status() const;
  bool ok() const; // status "ok": nothing above, and not stale
};

struct Refused {
  std::string source, reason;
};

struct Fleet {
  double generated_at = 0;
  std::optional<double> since;
  std::vector<HostSummary> hosts; // sorted by host name
  std::vector<Refused> refused;
  unsigned bad() const, with_hardware_errors() const, at_temperature_limit() const, incomplete() const, stale() const,
      blinded() const;
  // 1 any bad host, else 5 hardware errors, else 6 a temperature limit, else
  // 3 a host whose latest report did not judge it in full, a refused report
  // or none, else 0. A stale or blinded host is shown, not failed.
  int exit_code() const;
};

Fleet merge_reports(const std::vector<ReportInput>& inputs, std::optional<double> since, double now);

std::string fleet_table(const Fleet& f);

// The same content as a JSON document ("schema": "kxstress-fleet").
nlohmann::json fleet_json(const Fleet& f);

// The merge's one-line verdict detail, e.g. "merge 1 bad host of 4: node2".
std::string fleet_verdict_detail(const Fleet& f);

} // namespace kxstress::fleet
