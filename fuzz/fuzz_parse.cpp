// The command line's parsers on any text: no crash, no undefined behaviour,
// and what they accept keeps its promises (CPU lists sorted, unique, in range
// and printed so that they read back the same; a formatted duration parses
// back to the same value), and os-release lines of any shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/units.h"

using namespace kxstress;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the CPU count the list is checked against.
  const unsigned cpu_count = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto d = parse_duration_ms(text);
  if (d.ok()) {
    const auto again = parse_duration_ms(format_duration_ms(d.value()));
    require(again.ok() && again.value() == d.value());
  } else {
    require(!d.error().empty());
  }

  const auto s = parse_size(text);
  if (s.ok())
    require(!format_size(s.value()).empty());
  else
    require(!s.error().empty());

  const auto c = parse_cpu_list(text, cpu_count);
  if (c.ok()) {
    const auto& cpus = c.value();
    for (size_t i = 0; i < cpus.size(); ++i) {
      require(cpus[i] < cpu_count);
      require(i == 0 || cpus[i - 1] < cpus[i]);
    }
    if (!cpus.empty()) { // the list as the tool prints it reads back the same
      const auto again = parse_cpu_list(format_cpu_list(cpus), cpu_count);
      require(again.ok() && again.value() == cpus);
    }
  } else {
    require(!c.error().empty());
  }
  // A line of os-release, quoted or not, even or odd.
  if (const auto v = os_release_value(text, "PRETTY_NAME")) require(v->size() <= text.size());
  return 0;
}
