// Effective clock per CPU from the APERF/MPERF counters through perf_event_open
// on the msr PMU (/sys/bus/event_source/devices/msr), which needs no
// /dev/cpu/*/msr. APERF counts at the actual clock while the CPU runs, MPERF
// at the fixed TSC rate, so the clock is their ratio times that rate.
#pragma once
#include <memory>
#include <optional>

#include "telemetry/reading.h"

namespace kxstress::telemetry {

// Clock in MHz from counter increments; nothing when the CPU did not run.
std::optional<double> effective_mhz(uint64_t aperf_delta, uint64_t mperf_delta, double mperf_hz);

// "event=0x01" -> 1, as in the PMU's events/ files.
std::optional<uint64_t> parse_pmu_event(const std::string& text);

struct MsrCounts {
  uint64_t aperf = 0, mperf = 0;
  uint64_t tsc = 0; // the MPERF rate's reference; unused by fixtures
};

// Where the counts come from: perf events on a real machine; under a fixture
// root the file sys/bus/event_source/devices/msr/fixture/cpuN ("APERF MPERF")
// and the MPERF rate in .../msr/fixture/mperf_hz.
class MsrCounters {
public:
  virtual ~MsrCounters() = default;
  virtual std::optional<MsrCounts> read(unsigned cpu) = 0;
  // The MPERF rate between two readings `seconds` apart.
  virtual double mperf_hz(const MsrCounts& before, const MsrCounts& after, double seconds) const = 0;
};

// The perf events `config` {APERF, MPERF, TSC} of PMU `type` on each CPU, as
// one group per CPU. A CPU whose group cannot be opened is left out and named
// in `skipped` ("7 (No such device)"); null and the reason when none opens.
std::unique_ptr<MsrCounters> open_perf_counters(uint32_t type, const uint64_t (&config)[3],
                                                const std::vector<unsigned>& cpus, std::string& why,
                                                std::string* skipped = nullptr);

class AperfMperfReader : public Reader {
public:
  AperfMperfReader(const Root& root, const std::vector<CpuPlace>& cpus);
  ~AperfMperfReader() override;
  void read(Reading& r, double seconds) override;

private:
  std::unique_ptr<MsrCounters> counters_;
  std::vector<unsigned> cpus_;
  struct Last {
    bool seen = false;
    MsrCounts counts;
    double seconds = 0;
    std::optional<double> mhz;
  };
  std::map<unsigned, Last> last_;
  size_t next_ = 0; // where the next sample's turn starts
};

} // namespace kxstress::telemetry
