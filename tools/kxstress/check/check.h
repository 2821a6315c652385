// Checked workloads: deterministic passes whose every result is folded into
// a digest, judged against a pinned reference. Unlike the library's runs,
// whose lanes collapse into NaN and zero, their operands stay normal for the
// whole pass, so one wrong bit anywhere changes the digest.
#pragma once
#include <kx.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace kxstress::check {

enum class Kind : uint8_t { Sse2, Avx, AvxFma, Avx2, Avx512, Memory };

// Digests taken at evenly spaced points of a pass: the first one that
// differs from its reference says where the fault first showed.
constexpr unsigned kCheckpoints = 16;

// A word of the memory pass that read back wrong.
struct MemoryMismatch {
  uint64_t address;      // where it was read
  uint64_t expected;     // what was written there
  uint64_t actual;       // what came back; the differing bits are expected ^ actual
  uint64_t physical = 0; // the physical address, or 0 when the kernel does not say (not root)
  int written_by = -1;   // the handoff: the CPU that wrote the word; -1 for the thread's own share
};

struct Result {
  bool ran = false; // false: this processor cannot execute the pass
  uint64_t digest = 0;
  std::array<uint64_t, kCheckpoints> checkpoints{};
  uint64_t memory_mismatches = 0;     // memory pass: words that read back wrong
  std::vector<MemoryMismatch> memory; // the first few of them
  uint64_t memory_verified = 0;       // memory pass: bytes filled and swept in full
};

// Corrupts one result of a pass: flips `bit` of result number `op`.
// Exists only in builds with KXSTRESS_INJECTION; what ships has none of it.
// A vector pass's results are the vectors it computes, in pass order; `bit`
// counts across the whole vector, lane 0 first (bit 32 * l + b is bit b of
// lane l), below 32 * lanes. The memory pass's results are the words it
// reads back after the fill, in read order; `bit` is below 64. Result
// number op falls in checkpoint op / (results / kCheckpoints).
//
// A signature reproduces a defect seen in the field instead of one flip;
// each check says which it honours (Descriptor::signatures), and op and bit
// keep their meaning where the signature has a result and a bit:
//   F2xm1OneBit     f2xm1 result number op (among the f2xm1 results) has
//                   `bit` of its 64-bit mantissa flipped
//   FcosBit23Clear  every fcos whose input has mantissa bit 23 clear has
//                   `bit` of its mantissa flipped
//   ChainToZero     a double chain collapses to +0 from result op on
//   RepMovsbShort   copy number op stops `bit` + 1 bytes short
//   StickyCarry     from result op on, the carry flag stays set
//   LostIncrement   locked increment number op is lost; in the coherence
//                   check across CPUs, by the member on the injected CPU,
//                   and with `bit` 1 only in a pass shared with another CPU
//                   (a fault of two cores together, which no CPU shows alone)
enum class Signature : uint8_t {
  Flip,
  F2xm1OneBit,
  FcosBit23Clear,
  ChainToZero,
  RepMovsbShort,
  StickyCarry,
  LostIncrement,
  // A core that breaks the code rather than a result, in any check: the pass
  // faults as a wild pointer would (SIGSEGV reading the unmapped address
  // kCrashAddress), or spins and never returns.
  Crash,
  Hang,
};
constexpr uint64_t kCrashAddress = 0x8;

struct Fault {
  uint64_t op = 0;
  unsigned bit = 0;
  Signature signature = Signature::Flip;
};

// The names KXSTRESS_INJECT's signature= takes, in the order of Signature.
inline constexpr const char* kSignatureNames[] = {"flip",           "f2xm1-one-bit",   "fcos-bit23-clear",
                                                  "chain-to-zero",  "rep-movsb-short", "sticky-carry",
                                                  "lost-increment", "crash",           "hang"};

struct Info {
  Kind kind;
  const char* name; // "sse2", "avx", "avx-fma", "avx2", "avx512", "memory"
  KX_IsaLevel level;
  bool needs_fma;
  uint64_t reference;                                       // digest of a correct pass
  std::array<uint64_t, kCheckpoints> reference_checkpoints; // checkpoints of a correct pass
  uint64_t results;                                         // results one pass folds in (the range of Fault::op)
};

const std::vector<Info>& all();
const Info& info(Kind k);

// The first checkpoint of `r` that differs from the reference of `k`, or
// kCheckpoints when all agree.
unsigned first_bad_checkpoint(Kind k, const Result& r);

// The checkpoint that holds result number `op` of a shipped pass.
unsigned checkpoint_of(Kind k, uint64_t op);

// Bits of one result of the pass (the range of Fault::bit): 32 per lane, or
// 64 for a memory word.
unsigned result_bits(Kind k);

// Whether this processor and operating system can run the pass.
bool supported(Kind k);

// One pass on the calling thread. The memory pass needs `scratch` of
// memory_bytes() bytes (from KX_AllocBuffer); the vector passes ignore it.
// Sets its own floating-point control word and restores the caller's.
uint64_t memory_bytes();

// The memory pass's buffer per thread, in bytes: 0 for the shipped 16 MiB,
// else rounded down to whole kMemoryGrain (at least one). The commands set
// it from the total the operator asked for before their threads start.
constexpr uint64_t kMemoryGrain = 4096;
void set_memory_share(uint64_t bytes);
uint64_t memory_share();

// The memory check's passes (run_pass) share one pool: every thread's
// buffer, cut into chunks of 64 MiB, which any thread's pass may
// fill and sweep, the least swept first. After `t` a pass on this thread
// takes no further chunk (it finishes the one it holds; the first is always
// taken); by default there is no such time. memory_verified_bytes() is the
// bytes of chunks filled and swept in full at least once in this process.
void set_memory_deadline(std::chrono::steady_clock::time_point t);
uint64_t memory_verified_bytes();
// The most bytes a pass of the memory check may move (the fill and eight
// sweeps of twice its own share, in whole chunks); its passes vary between
// one chunk's and this.
uint64_t memory_pass_most_moved();
// The memory check yields to the machine: the pool asks `allowance`, given
// the bytes its chunks hold filled, how many it may hold, before a pass
// fills a chunk for the first time and before each chunk a pass takes.
// Over it, the pool gives free chunks back (their pages returned to the
// system) and goes on with fewer, never fewer than one chunk per thread.
// Unset (empty), it holds them all. Set before the threads start.
void set_memory_allowance(std::function<uint64_t(uint64_t held)> allowance);
// The bytes of the pool's chunks filled and not given back, now; and the
// bytes of chunks given back (filled or not) in this process.
uint64_t memory_held_bytes();
uint64_t memory_given_back_bytes();
Result run(Kind k, void* scratch, const Fault* fault = nullptr);

// The handoff, the memory check's pass across CPUs: a region of
// kHandoffBytes that every memory pass, on whatever CPU, reads whole as the
// pass before it left it and rewrites with the next pattern, one pass at a
// time. Lines another CPU wrote come to this one through the caches and the
// interconnect. Run after the memory pass on `cpu` (pinned); a word that
// reads back wrong is added to `r` (its mismatches, its first words with the
// CPU that wrote them, and its last checkpoint, so the digest differs).
// Returns the CPU whose writes it read, or -1 (the first pass).
constexpr uint64_t kHandoffBytes = uint64_t{1} << 20;
int handoff(unsigned cpu, Result& r);

// The fault kxstress_inject was told to inject (KXSTRESS_INJECT, e.g.
// "cpu=3,check=avx2,op=12345,bit=7[,times=N]", or "cpu=3,check=avx2,crash"
// and "...,hang" for the other signatures) into this pass of `k` on
// `cpu`, or null; each non-null answer counts as one corrupted pass. Call it
// once per pass and hand the answer to run(). Always null in what ships;
// a malformed variable ends kxstress_inject with a message and exit code 2.
const Fault* injected_fault(Kind k, unsigned cpu);

} // namespace kxstress::check
