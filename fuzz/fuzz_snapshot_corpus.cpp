// The snapshot corpus reader on any bytes: no crash, no undefined behaviour,
// no allocation a forged count could drive; what it accepts keeps its
// promises and writes back to a file that reads the same. The first byte
// picks the input's shape: a whole file as it is (damage), or a payload put
// in a file with right checksums (so the fuzzer reaches the snapshot
// parser past the CRCs), its counts from the next bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "check/snapshots/corpus.h"

using namespace kxstress::snapshots;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::span<const uint8_t> rest(data + 3, size - 3);
  std::vector<uint8_t> file;
  if (data[0] & 1)
    file = wrap_payload(rest, data[1], data[2], 1, 0);
  else
    file.assign(rest.begin(), rest.end());
  const auto r = parse_corpus(file);
  if (!r.ok()) {
    require(!r.error().empty());
    return 0;
  }
  const Corpus& c = r.value();
  require(c.origin.vendor.size() <= 16);
  for (const auto& s : c.snapshots) {
    require(s.width == 16 || s.width == 32 || s.width == 64);
    require(!s.forms.empty() && s.forms.size() <= kMaxInstructions && s.code.size() <= kMaxCodeSize);
    for (const auto f : s.forms) require(f < c.forms.size());
    for (const auto& e : s.end) require(owns_word(s.width, e.word));
    for (const auto& u : s.undefined) require(owns_word(s.width, u.word));
  }
  const auto again = parse_corpus(encode_corpus(c));
  require(again.ok() && again.value() == c);
  return 0;
}
