// What the baseline half of a block check (crc32, aes, sha, clmul,
// vector-integer, avx512-extended) hands to its instruction set's pass and
// gets back, and run_blocks(), one pass into the descriptor's Result. Each
// set's file defines one plain function below; nothing else of it is visible.
//
// Every block check is built the same way, so that its model can follow it:
//   - one generator, splitmix64: s += 0x9E3779B97F4A7C15, out = mix64(s),
//     started at s = tag ^ (seed << 32) with the check's own tag;
//   - eight digest words, four slots of two 64-bit lanes, the first eight
//     words drawn; a 128-bit result folds into a slot lane by lane as
//     t = d ^ r; t += t << 7; d = t ^ (t >> 29), a bijection of d for any r
//     and one-to-one in r, so a changed result always changes its slot;
//   - checkpoint c is reduce() of the eight words after the c-th sixteenth
//     of the blocks; the digest is reduce() of the checkpoints.
// Results are numbered in pass order, block by block; Fault{op, bit} flips
// `bit` of result op as the instruction delivers it, before any use.
#pragma once
#include <cstdint>

#include "check/check.h"

namespace kxstress::check {

struct BlockPass {
  unsigned seed;
  uint64_t blocks_per_checkpoint;
  const Fault* fault; // null: none (always null in what ships)
  uint64_t checkpoints[kCheckpoints];
  uint64_t mismatches; // aes: blocks whose decryption did not give the plaintext back
};

// The tags the generators start from.
constexpr uint64_t kCrc32Tag = 0xC0C32C0000000001ull;
constexpr uint64_t kAesTag = 0xAE5AE50000000002ull;
constexpr uint64_t kShaTag = 0x5AA5AA0000000003ull;
constexpr uint64_t kClmulTag = 0xC1C1C10000000004ull;
constexpr uint64_t kVectorIntegerTag = 0x1E1E1E0000000005ull;
constexpr uint64_t kAvx512ExtendedTag = 0xE5E5E50000000006ull;
constexpr uint64_t kAvx512VnniTag = 0xD9D9D90000000007ull;
constexpr uint64_t kAvx512Bf16Tag = 0xBFBF160000000008ull;

// Results one block folds in, per check, and their width in bits.
constexpr uint64_t kCrc32BlockResults = 64 + 32 + 16 + 8; // crc32b, crc32w, crc32l, crc32q over 64 bytes
constexpr unsigned kCrc32ResultBits = 32;
constexpr unsigned kAesStreams = 4;
constexpr uint64_t kAesStreamResults = 10 + 10 + 9 + 10; // keygenassist, enc rounds, imc, dec rounds
constexpr uint64_t kAesBlockResults = kAesStreams * kAesStreamResults;
constexpr uint64_t kVaesBlockResults = (kAesStreams / 2) * 20;              // the 256-bit enc and dec rounds
constexpr uint64_t kVaes512BlockResults = 20;                               // the 512-bit enc and dec rounds
constexpr uint64_t kShaBlockResults = (32 + 12 + 12) + (20 + 20 + 16 + 16); // sha256, then sha1
constexpr unsigned kClmulStreams = 4;
constexpr uint64_t kClmulBlockResults = kClmulStreams * 4;
constexpr uint64_t kVpclmulBlockResults = (kClmulStreams / 2) * 4;
constexpr uint64_t kVpclmul512BlockResults = 4;
constexpr uint64_t kVectorIntegerResults = 54;     // one step at 128 bits
constexpr uint64_t kVectorIntegerAvx2Results = 62; // at 256 bits: the variable shifts and gathers too
constexpr uint64_t kAvx512ExtendedResults = 34;
constexpr uint64_t kAvx512VnniResults = 7;
constexpr uint64_t kAvx512Bf16Results = 7;

// Blocks per checkpoint of the shipped passes: each a few milliseconds on
// one core of the development machine.
constexpr uint64_t kCrc32Blocks = 2048;
constexpr uint64_t kAesBlocks = 1536;
constexpr uint64_t kShaBlocks = 2048;
constexpr uint64_t kClmulBlocks = 8192;
constexpr uint64_t kVectorIntegerSteps = 4096;
constexpr uint64_t kAvx512ExtendedSteps = 4096;
constexpr uint64_t kAvx512VnniSteps = 16384;
constexpr uint64_t kAvx512Bf16Steps = 8192;
constexpr unsigned kBlockSeeds = 16;

void crc32_sse42_pass(BlockPass& p);
void aes_ni_pass(BlockPass& p);
void aes_vaes_pass(BlockPass& p);
void aes_vaes512_pass(BlockPass& p);
void aes_vaes512_portable_pass(BlockPass& p); // tests and bench only: the same pass over SIMDe and AES-NI
void sha_ni_pass(BlockPass& p);
void clmul_pass(BlockPass& p);
void clmul_vpclmul_pass(BlockPass& p);
void clmul_vpclmul512_pass(BlockPass& p);
void clmul_vpclmul512_portable_pass(BlockPass& p); // tests and bench only: the same pass over SIMDe
void vector_integer_sse41_pass(BlockPass& p);      // blocks: steps
void vector_integer_avx2_pass(BlockPass& p);
void avx512_extended_pass(BlockPass& p);
void avx512_extended_portable_pass(BlockPass& p); // tests and bench only: the same pass over SIMDe
void avx512_vnni_pass(BlockPass& p);
void avx512_vnni_portable_pass(BlockPass& p);
void avx512_bf16_pass(BlockPass& p);
void avx512_bf16_portable_pass(BlockPass& p);

// The baseline half of a block check: one pass of its instruction set's
// code into the Result the descriptor hands over. Internal linkage.
namespace {
inline void run_blocks(void (*pass)(BlockPass&), unsigned seed, uint64_t blocks, const Fault* fault, Result& out) {
  BlockPass p{seed, blocks, fault, {}, 0};
  pass(p);
  for (unsigned c = 0; c < kCheckpoints; ++c) out.checkpoints[c] = p.checkpoints[c];
}
} // namespace

} // namespace kxstress::check
