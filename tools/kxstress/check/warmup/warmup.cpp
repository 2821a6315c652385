/*
 * Turns the pinned warm-up results into checks. warmup_checks looks up the expected bits for each
 * supported workload and pairs them with a closure that calls library_warmup, so building the list
 * runs no workload; the digest is produced when the check's pass is called.
 */
#include "check/warmup/warmup.h"

#include <cstring>

#include "platform/features.h"

namespace kxstress {

const std::vector<WarmupAnswer>& warmup_answers() {
  // Pinned; the tool's tests compute each with the independent scalar model.
  static const std::vector<WarmupAnswer> table = {
      {Workload::Sse2, false, "warmup-sse2", 0x4057e76au},     {Workload::Avx, true, "warmup-avx-fma", 0x4033edafu},
      {Workload::Avx, false, "warmup-avx", 0x4039fb2bu},       {Workload::Avx2, true, "warmup-avx2", 0xc0700000u},
      {Workload::Avx512, false, "warmup-avx512", 0x407b955cu},
  };
  return table;
}

std::optional<WarmupAnswer> warmup_answer(Workload w, bool fma) {
  // The FMA flag matters for Avx alone: the Avx2 row holds true, yet a lookup with false still
  // finds it.
  for (const WarmupAnswer& a : warmup_answers())
    if (a.workload == w && (w != Workload::Avx || a.fma == fma)) return a;
  return std::nullopt;
}

uint32_t library_warmup(Workload w) {
  alignas(64) unsigned char buffer[64] = {};
  const int32_t stop = 1; // set before the call: exactly the warm-up
  info(w).run(buffer, sizeof buffer, 0, 0, &stop);
  uint32_t bits;
  // Copies the first four bytes as raw bits, so the comparison is exact and involves no float
  // rounding.
  std::memcpy(&bits, buffer, 4);
  return bits;
}

bool processor_has_fma() { return platform::features().fma; }

std::vector<Check> warmup_checks(const std::vector<Workload>& supported) {
  std::vector<Check> out;
  const bool fma = processor_has_fma();
  for (Workload w : supported) {
    const auto a = warmup_answer(w, fma);
    if (!a) continue; // the memory run has no known answer
    // The workload is captured by value because the closure outlives the loop variable.
    out.push_back({a->name, a->bits, 32, [w](unsigned) {
                     PassOutcome p;
                     p.digest = library_warmup(w);
                     return p;
                   }});
  }
  return out;
}

} // namespace kxstress
