// The memory run against its independent model: any buffer size, contents,
// access mode and iteration count give the same buffer, word for word; and
// KX_Run_Generic's argument checks hold for any arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kx.h"
#include "memory/generic_run.h"
#include "memory/mix_line.h"
#include "model/memory_model.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

struct Reader {
  const uint8_t* p;
  size_t n;
  template <class T> T take() {
    T v{};
    const size_t k = n < sizeof v ? n : sizeof v;
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
};

template <kx::memory::Pattern P> void run_for(uint64_t* buf, uint64_t size, uint32_t iterations) {
  uint32_t done = 0;
  kx::memory::run_until<P>(buf, size, [&] { return done++ == iterations; });
}

void library_run(uint64_t* buf, uint64_t size, uint32_t mode, uint32_t iterations) {
  using kx::memory::Pattern;
  switch (kx::memory::pattern_of(mode)) {
  case Pattern::Mixed:
    return run_for<Pattern::Mixed>(buf, size, iterations);
  case Pattern::Sequential:
    return run_for<Pattern::Sequential>(buf, size, iterations);
  case Pattern::Strided:
    return run_for<Pattern::Strided>(buf, size, iterations);
  case Pattern::Random:
    return run_for<Pattern::Random>(buf, size, iterations);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  const auto what = r.take<uint8_t>();
  const uint64_t bytes = 64 + r.take<uint16_t>() % 8192; // not always whole lines
  const uint32_t mode = r.take<uint32_t>();
  std::vector<uint64_t> buf((bytes + 7) / 8 + 1, 0);
  std::memcpy(buf.data(), r.p, r.n < buf.size() * 8 ? r.n : buf.size() * 8);

  if (what % 3 == 0) { // one line
    const uint64_t offset = r.take<uint64_t>(), seed = r.take<uint64_t>();
    const uint64_t usable = bytes & ~uint64_t{63};
    std::vector<uint64_t> mine = buf, model_copy = buf;
    const uint64_t a = kx::memory::mix_line(mine.data(), usable, offset, seed);
    const uint64_t b = model::mix_line(model_copy.data(), usable, offset, seed);
    require(a == b && mine == model_copy);
  } else if (what % 3 == 1) {                               // a run of some iterations
    const uint32_t iterations = r.take<uint16_t>() % 10000; // past the first folds
    std::vector<uint64_t> mine = buf;
    library_run(mine.data(), bytes, mode, iterations);
    model::GenericRun m(buf, bytes, mode);
    for (uint32_t i = 0; i < iterations; ++i) m.iterate();
    std::vector<uint64_t> expected = m.buffer_if_ended();
    expected.resize(mine.size());
    // Words past the last whole line are never touched.
    for (size_t w = (bytes & ~uint64_t{63}) / 8; w < mine.size(); ++w) expected[w] = buf[w];
    require(mine == expected);
  } else { // the export's argument checks; the flag is set, so it ends at once
    const int32_t flag = 1;
    const uint64_t given = r.take<uint16_t>() % (bytes + 1); // sizes below 64 too, never past the buffer
    const bool null_buffer = what & 8, null_flag = what & 16;
    const uint64_t duration = what & 32 ? r.take<uint8_t>() % 3 : 0;
    const std::vector<uint64_t> before = buf;
    const KX_RunStatus s =
        KX_Run_Generic(null_buffer ? nullptr : buf.data(), given, mode, duration, null_flag ? nullptr : &flag);
    const bool invalid = null_buffer || given < 64 || (null_flag && duration == 0);
    require(s == (invalid ? KX_InvalidArgument : KX_Ok));
    if (invalid) require(buf == before);
  }
  return 0;
}
