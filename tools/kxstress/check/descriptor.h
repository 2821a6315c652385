// One check, described in one place: what it is called, which unit of the
// processor it covers, when it can run, how big one pass is, which seeds it
// draws from, where its references come from and how its results are
// counted for fault injection. The tool knows a check only through this:
// adding one is its own folder (check/<unit>/check.cpp with the descriptor,
// pass_<isa>.cpp per instruction set, references.h) plus one line in
// check/catalogue.cpp and its CMake lines.
#pragma once
#include <cstdint>
#include <string>

#include "check/check.h"
#include "platform/features.h"

namespace kxstress::check {

// What a correct pass from one seed gives: every checkpoint, and the digest
// (reduce() of the checkpoints).
struct Reference {
  uint64_t digest;
  uint64_t checkpoints[kCheckpoints];
};

// Where a check's references come from, as `info` lists it.
inline constexpr const char* kFromModel = "model";       // pinned from the independent model
inline constexpr const char* kFromVendor = "vendor";     // pinned per vendor and family where known
inline constexpr const char* kByAgreement = "agreement"; // judged across CPUs and repeated passes

// The unit words.
inline constexpr const char* kUnits[] = {"fp32-vector",
                                         "fp64",
                                         "divide-sqrt",
                                         "conversion",
                                         "fp-flags",
                                         "x87",
                                         "integer",
                                         "bit-manipulation",
                                         "aes",
                                         "clmul",
                                         "crc32",
                                         "sha",
                                         "vector-integer",
                                         "avx512-extended",
                                         "string",
                                         "coherence",
                                         "memory"};

// Every check draws from at least this many seeds.
constexpr unsigned kMinSeeds = 16;

struct Descriptor {
  const char* name;       // unique; what --check NAME and KXSTRESS_INJECT's check= take
  const char* unit;       // one of kUnits
  const char* references; // kFromModel, kFromVendor or kByAgreement
  // "" when this processor and operating system can run it, else why not
  // ("processor lacks SHA"). Reads only the features platform/ read once.
  std::string (*gate)(const platform::Features&);
  unsigned seeds;       // at least kMinSeeds; pass k on a CPU uses seed k % seeds
  uint64_t results;     // results one pass folds in: the range of Fault::op
  unsigned result_bits; // bits of one result: the range of Fault::bit
  // One pass from `seed` on the calling thread, filling out.checkpoints
  // (and, for memory, the mismatches). run_pass() below sets the control
  // words, checks the gate and computes the digest; call it, not this.
  // `fault` is null in what ships.
  void (*pass)(unsigned seed, const Fault* fault, Result& out);
  // [seeds] pinned references (kFromModel); null for kByAgreement.
  const Reference* reference;
  // kFromVendor: the table for this processor's vendor and family, or null
  // when none is known (the check is then judged by agreement).
  const Reference* (*vendor_reference)(const platform::Features&) = nullptr;
  // Signatures (bits of signature_bit()) the pass reproduces besides the
  // single-bit flip every pass takes.
  unsigned signatures = 0;
  const char* covers = ""; // one line for `info`: the instructions it runs
};

constexpr unsigned signature_bit(Signature s) { return 1u << static_cast<unsigned>(s); }

// The pinned references of `d` on this processor: the model's, the vendor's
// (null when none is known), or null for a check judged by agreement.
const Reference* references_of(const Descriptor& d, const platform::Features& f);

// One pass of `d` from `seed` % d.seeds on the calling thread: unsupported
// checks return ran = false. Sets the pass's own control words (round to
// nearest, all exceptions masked; a pass may set others inside) and
// restores the caller's. `fault` is ignored in what ships.
Result run_pass(const Descriptor& d, unsigned seed, const Fault* fault = nullptr);

// The first checkpoint of `r` that differs from `ref`, or kCheckpoints.
unsigned first_bad_checkpoint(const Reference& ref, const Result& r);

// The checkpoint that holds result number `op` of a pass of `d`.
inline unsigned checkpoint_of(const Descriptor& d, uint64_t op) {
  const uint64_t per = d.results / kCheckpoints;
  const uint64_t c = per == 0 ? 0 : op / per;
  return c >= kCheckpoints ? kCheckpoints - 1 : static_cast<unsigned>(c);
}

// The fault KXSTRESS_INJECT asked for in this pass of `d` on `cpu`, or
// null (always null in what ships). Each non-null answer counts as one
// corrupted pass.
const Fault* injected_fault(const Descriptor& d, unsigned cpu);

} // namespace kxstress::check
